// What assistive technology gets from the page: axe-core's findings and Chromium's own
// accessibility tree, read the way a screen reader reads it.
import { createRequire } from 'node:module';
import type { Page } from 'playwright-core';

const require = createRequire(import.meta.url);
const AXE_SCRIPT = require.resolve('axe-core/axe.min.js');

const AXE_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa', 'best-practice'];

/** axe-core's serious and critical findings on the page as it is now, one line each. */
export async function seriousFindings(page: Page): Promise<string[]> {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ path: AXE_SCRIPT });
  const violations = await page.evaluate(async (tags) => {
    const axe = (window as any).axe;
    const results = await axe.run(document, { runOnly: { type: 'tag', values: tags }, resultTypes: ['violations'] });
    return results.violations.map((v: any) => ({
      id: v.id,
      impact: v.impact,
      help: v.help,
      nodes: v.nodes.map((n: any) => `${n.target.join(' ')}: ${n.failureSummary}`),
    }));
  }, AXE_TAGS);
  return violations
    .filter((v: { impact: string }) => v.impact === 'serious' || v.impact === 'critical')
    .map((v: { id: string; help: string; nodes: string[] }) => `${v.id} (${v.help}): ${v.nodes.join(' | ')}`);
}

export interface AccessibleNode {
  role: string;
  name: string;
  description: string;
  pressed?: string;
}

/** The nodes of Chromium's accessibility tree with the given role, as a screen reader sees them. */
export async function accessibleNodes(page: Page, role: string): Promise<AccessibleNode[]> {
  const session = await page.context().newCDPSession(page);
  try {
    const { nodes } = (await session.send('Accessibility.getFullAXTree')) as { nodes: any[] };
    return nodes
      .filter((node) => !node.ignored && node.role?.value === role)
      .map((node) => ({
        role,
        name: node.name?.value ?? '',
        description: node.description?.value ?? '',
        pressed: node.properties?.find((p: any) => p.name === 'pressed')?.value?.value,
      }));
  } finally {
    await session.detach();
  }
}

/** A description of the focused element: its id, else its tag and text. */
export function focused(page: Page): Promise<string> {
  return page.evaluate(() => {
    const element = document.activeElement;
    if (!element || element === document.body) return 'body';
    if (element.id) return `#${element.id}`;
    return `${element.tagName.toLowerCase()}:${(element.textContent ?? '').trim()}`;
  });
}

/** How the focused element's keyboard focus shows: false when it would not be seen. */
export function focusRingVisible(page: Page): Promise<string | null> {
  return page.evaluate(() => {
    const element = document.activeElement as HTMLElement | null;
    if (!element || element === document.body) return 'nothing is focused';
    if (!element.matches(':focus-visible')) return 'focus is not marked as keyboard focus';
    const style = getComputedStyle(element);
    const width = parseFloat(style.outlineWidth);
    const behind = getComputedStyle(element.closest('.panel, .dialog-card') ?? document.body).backgroundColor;
    const transparent = style.outlineColor === 'transparent' || /rgba\(.*, 0\)$/.test(style.outlineColor);
    if (style.outlineStyle === 'none' || width < 2 || transparent || style.outlineColor === behind) {
      return `outline ${style.outlineStyle} ${style.outlineWidth} ${style.outlineColor} on ${behind}`;
    }
    return null;
  });
}

/** Every text the page's live region took, in order, from the moment this is called. */
export async function recordAnnouncements(page: Page): Promise<() => Promise<string[]>> {
  await page.evaluate(() => {
    const region = document.querySelector('.form-grid [role="status"][aria-atomic="true"]');
    if (!region) throw new Error('no live region');
    const said: string[] = [];
    (window as any).__announced = said;
    new MutationObserver(() => {
      const text = region.textContent ?? '';
      if (text !== '') said.push(text);
    }).observe(region, { childList: true, characterData: true, subtree: true });
  });
  return () => page.evaluate(() => [...(window as any).__announced]);
}
