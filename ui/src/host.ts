// The only module that touches window.__varnokHost; everything else goes through these wrappers.

export interface ConfirmOptions {
  title: string;
  kind: 'warning';
  okLabel: string;
  cancelLabel: string;
}

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface PhysicalSize {
  width: number;
  height: number;
}

export interface VarnokHost {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  appVersion(): Promise<string>;
  setTitle(title: string): Promise<void>;
  innerSize(): Promise<PhysicalSize>;
  outerSize(): Promise<PhysicalSize>;
  scaleFactor(): Promise<number>;
  currentMonitor(): Promise<{ workArea: PhysicalSize } | null>;
  setSize(width: number, height: number): Promise<void>;
  confirm(message: string, options: ConfirmOptions): Promise<boolean>;
  openFile(options: { multiple: boolean; filters: FileFilter[] }): Promise<string | null>;
  /** Opens an address the host allows in the system's handler. */
  openLink(url: string): Promise<void>;
}

declare global {
  interface Window {
    __varnokHost?: VarnokHost;
  }
}

function bridge(): VarnokHost {
  const installed = window.__varnokHost;
  if (!installed) throw new Error('The host bridge is not available.');
  return installed;
}

// Calls through an async wrapper so that a missing bridge becomes a rejected promise.
async function call<T>(use: (host: VarnokHost) => Promise<T>): Promise<T> {
  return use(bridge());
}

export const host = {
  invoke: <T>(command: string, args?: Record<string, unknown>) => call((h) => h.invoke(command, args) as Promise<T>),
  listen: <T>(event: string, handler: (payload: T) => void) =>
    call((h) => h.listen(event, handler as (payload: unknown) => void)),
  appVersion: () => call((h) => h.appVersion()),
  setTitle: (title: string) => call((h) => h.setTitle(title)),
  innerSize: () => call((h) => h.innerSize()),
  outerSize: () => call((h) => h.outerSize()),
  scaleFactor: () => call((h) => h.scaleFactor()),
  currentMonitor: () => call((h) => h.currentMonitor()),
  setSize: (width: number, height: number) => call((h) => h.setSize(width, height)),
  confirm: (message: string, options: ConfirmOptions) => call((h) => h.confirm(message, options)),
  openFile: (options: { multiple: boolean; filters: FileFilter[] }) => call((h) => h.openFile(options)),
  openLink: (url: string) => call((h) => h.openLink(url)),
};

/** The text of a failure as the host delivers it (a string), or empty when it carries none. */
export function failureText(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error) return failure.message;
  return '';
}
