// Fits the window's height to the form once, so the whole form shows without scrolling.
import { host } from '../host';

function nextFrame(): Promise<void> {
  return new Promise((resolve) => requestAnimationFrame(() => resolve()));
}

export async function fitWindowToForm(form: () => Element | null): Promise<void> {
  try {
    await document.fonts.ready;
    await nextFrame();
    const [inner, outer, scale, monitor] = await Promise.all([
      host.innerSize(),
      host.outerSize(),
      host.scaleFactor(),
      host.currentMonitor(),
    ]);
    const shell = form();
    if (!shell) throw new Error('the form is not on screen');
    if (!(scale > 0)) throw new Error(`invalid scale factor ${scale}`);
    const innerWidth = inner.width / scale;
    const innerHeight = inner.height / scale;
    const outerHeight = outer.height / scale;
    const chrome = Math.max(0, innerHeight - window.innerHeight);
    const formHeight = Math.ceil(shell.getBoundingClientRect().height);
    const limit = monitor ? monitor.workArea.height / scale - (outerHeight - innerHeight) : innerHeight;
    const wanted = Math.min(formHeight + chrome, limit);
    if (Math.abs(wanted - innerHeight) > 1) await host.setSize(innerWidth, wanted);
  } catch (error) {
    console.warn('Could not fit the initial window to the form:', error);
  }
}
