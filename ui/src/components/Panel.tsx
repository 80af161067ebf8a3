import type { ComponentChildren } from 'preact';

interface PanelProps {
  step: string;
  title: string;
  className?: string;
  aside?: ComponentChildren;
  children: ComponentChildren;
}

export function Panel({ step, title, className, aside, children }: PanelProps) {
  return (
    <section class={className ? `panel ${className}` : 'panel'} aria-label={title}>
      <h2 class="panel-heading">
        <span class="step-number">{step}</span>
        <span class="panel-title">{title}</span>
        {aside}
      </h2>
      <div class="panel-body">{children}</div>
    </section>
  );
}
