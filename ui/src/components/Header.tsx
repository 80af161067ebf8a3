import { BrandIcon } from './icons';

export function Header() {
  return (
    <header class="hero">
      <div class="brand">
        <BrandIcon />
        <h1 class="brand-title">
          Varnok <span class="brand-word">Flasher</span>
        </h1>
      </div>
      <span class="hero-caption">SD card installer</span>
    </header>
  );
}
