import { BrandIcon } from './icons';

export function Header({ inert }: { inert: boolean }) {
  return (
    <header class="hero" inert={inert}>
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
