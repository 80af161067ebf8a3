// Icons drawn on a 24 x 24 grid with round strokes and no fill.
import type { ComponentChildren } from 'preact';

// Decorative unless it carries a label: then it is an image with that text.
function StrokeIcon(props: { size: number; className?: string; label?: string; children: ComponentChildren }) {
  return (
    <svg
      class={props.className}
      width={props.size}
      height={props.size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width="1.5"
      stroke-linecap="round"
      stroke-linejoin="round"
      focusable="false"
      role={props.label ? 'img' : undefined}
      aria-label={props.label}
      aria-hidden={props.label ? undefined : 'true'}
    >
      {props.children}
    </svg>
  );
}

export function BrandIcon() {
  return <img class="brand-icon" src="/flasher.svg" width={28} height={28} alt="" aria-hidden="true" />;
}

export function LightningIcon() {
  return (
    <StrokeIcon size={18} className="button-icon">
      <path d="m13 2-9 12h7l-1 8 10-12h-7l1-8Z" />
    </StrokeIcon>
  );
}

export function SuccessSymbol() {
  return (
    <StrokeIcon size={40} className="dialog-symbol success" label="Success">
      <circle cx="12" cy="12" r="9" />
      <path d="m8 12 3 3 5-6" />
    </StrokeIcon>
  );
}

export function WarningSymbol() {
  return (
    <StrokeIcon size={40} className="dialog-symbol warning" label="Warning">
      <path d="m12 3 10 18H2L12 3Z" />
      <path d="M12 9v5m0 3v.01" />
    </StrokeIcon>
  );
}

export function LockSymbol() {
  return (
    <StrokeIcon size={40} className="dialog-symbol lock">
      <rect x="5" y="10" width="14" height="11" rx="2" />
      <path d="M8 10V7a4 4 0 0 1 8 0v3m-4 5v2" />
    </StrokeIcon>
  );
}

export function EyeIcon() {
  return (
    <StrokeIcon size={18}>
      <path d="M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12Z" />
      <circle cx="12" cy="12" r="3" />
    </StrokeIcon>
  );
}

export function EyeOffIcon() {
  return (
    <StrokeIcon size={18}>
      <path d="M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12Z" />
      <circle cx="12" cy="12" r="3" />
      <path d="M4 4l16 16" />
    </StrokeIcon>
  );
}
