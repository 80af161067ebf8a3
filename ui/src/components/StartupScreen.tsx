import { BrandIcon } from './icons';

export function StartupScreen({ statusText }: { statusText: string }) {
  return (
    <div class="startup-screen">
      <div class="startup-card">
        <BrandIcon />
        <h1 class="startup-title">Varnok Flasher</h1>
        <p class="startup-status" role="status">
          {statusText || 'Checking administrator permissions...'}
        </p>
      </div>
    </div>
  );
}
