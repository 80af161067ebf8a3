// Counts renders of selected components when a test asks for it (window.__varnokRenderCounts set
// before the page loads); otherwise it does nothing.
export function noteRender(component: string): void {
  const counts = (globalThis as { __varnokRenderCounts?: Record<string, number> }).__varnokRenderCounts;
  if (counts) counts[component] = (counts[component] ?? 0) + 1;
}
