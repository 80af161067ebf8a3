// Display rules for targets, networks, sizes, rates and remaining time.
import type { FlashTarget, StorageKind, WifiNetwork } from './records';

const STORAGE_KIND_LABELS: Record<StorageKind, string> = {
  sdCard: 'SD card',
  likelySdCard: 'Likely SD card',
  mmcCard: 'MMC card',
  usbStorage: 'USB storage',
  otherStorage: 'Storage',
};

export function storageKindLabel(kind: StorageKind): string {
  return STORAGE_KIND_LABELS[kind] ?? 'Storage';
}

const SIZE_UNITS = ['B', 'kB', 'MB', 'GB', 'TB'];

/** `locale` undefined means the web view's own locale. */
export function targetLabel(target: FlashTarget, locale?: string): string {
  const base = `${storageKindLabel(target.storageKind)} · ${target.displayName}`;
  const size = target.sizeBytes;
  if (typeof size !== 'number' || !Number.isFinite(size) || size <= 0) {
    return `Capacity unavailable · ${base}`;
  }
  return `${sizeText(size, locale)} · ${base}`;
}

/** A size in decimal units: "31.9 GB". */
export function sizeText(size: number, locale?: string): string {
  let value = size;
  let unit = 0;
  // Dividing before rounding is deliberate: 999,999 bytes read "1,000 kB", not "1 MB".
  while (value >= 1000 && unit < SIZE_UNITS.length - 1) {
    value /= 1000;
    unit += 1;
  }
  const number = new Intl.NumberFormat(locale, { maximumFractionDigits: 1 }).format(value);
  return `${number} ${SIZE_UNITS[unit]}`;
}

function targetRank(kind: StorageKind): number {
  if (kind === 'sdCard') return 0;
  if (kind === 'likelySdCard') return 1;
  return 2;
}

/** A new list: SD cards first, then likely SD cards, then the rest; names ignore case and accents. */
export function sortTargets(targets: readonly FlashTarget[], locale?: string): FlashTarget[] {
  const collator = new Intl.Collator(locale, { sensitivity: 'base' });
  // Array.prototype.sort is stable, so equal targets keep the core's order.
  return [...targets].sort(
    (a, b) => targetRank(a.storageKind) - targetRank(b.storageKind) || collator.compare(a.displayName, b.displayName),
  );
}

export function networkLabel(network: WifiNetwork): string {
  let label = '';
  if (typeof network.bandGhz === 'number') {
    const band = network.bandGhz < 3 ? network.bandGhz.toFixed(1) : network.bandGhz.toFixed(0);
    label += `[${band}] `;
  }
  label += network.ssid;
  if (typeof network.signalDbm === 'number') label += ` (${network.signalDbm} dBm)`;
  return label;
}

export function durationText(seconds: number): string {
  const total = Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds + 0.5)) : 0;
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const rest = total % 60;
  const twoDigits = (n: number) => String(n).padStart(2, '0');
  if (hours > 0) return `${hours}h ${twoDigits(minutes)}m`;
  if (minutes > 0) return `${minutes}m ${twoDigits(rest)}s`;
  return `${rest}s`;
}

export function rateText(bytesPerSecond: number): string {
  // Decimal megabytes, as card sizes are written and as disk makers give speeds.
  const megabytes = bytesPerSecond / 1e6;
  // The number of decimals is chosen from the unrounded value, so 9.999 reads "10.00".
  const decimals = megabytes >= 100 ? 0 : megabytes >= 10 ? 1 : 2;
  return `${megabytes.toFixed(decimals)} MB/s`;
}

export function collapseWhitespace(text: string): string {
  return text.replace(/\s+/g, ' ').trim();
}

export function fileNameOf(path: string): string {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return cut < 0 ? path : path.slice(cut + 1);
}

// About as many characters as the image list shows in the usual window.
const IMAGE_NAME_MAX = 38;

/**
 * An image's file name short enough for the list: the version is cut in its middle, never the
 * hash and the extension at the end, which tell one image from another.
 */
export function shortImageName(name: string, max = IMAGE_NAME_MAX): string {
  const characters = Array.from(name);
  if (characters.length <= max) return name;
  const hashed = /-[0-9a-f]{16}(\.img(\.[a-z0-9]+)?)?$/i.exec(name);
  const tailLength = hashed ? Array.from(hashed[0]).length : Math.floor(max / 2);
  const room = max - tailLength - 1;
  if (room < 4) return name;
  const head = Math.ceil(room / 2);
  const tail = characters.length - tailLength;
  return `${characters.slice(0, head).join('')}\u2026${characters.slice(tail - (room - head), tail).join('')}${characters.slice(tail).join('')}`;
}

const SHORT_REASON_MAX = 120;

const KEYWORD_REASONS: ReadonlyArray<[readonly string[], string]> = [
  [['timed out', 'timeout'], 'TIMEOUT'],
  [['dns', 'name or service not known', 'failed to lookup'], 'DNS'],
  [['connection refused', 'connection reset', 'connection aborted'], 'CONNECTION'],
  [['network'], 'NETWORK'],
  [['ssl', 'tls', 'certificate'], 'TLS'],
];

/** A few words that say why a download failed, for the dialog's "Reason: " line. */
export function shortReason(errorText: string): string {
  const http = /http\s+(\d{3})/i.exec(errorText);
  if (http) return `HTTP ${http[1]}`;
  const os = /os error\s+(\d+)/i.exec(errorText);
  if (os) return `OS ${os[1]}`;
  const lower = errorText.toLowerCase();
  for (const [needles, reason] of KEYWORD_REASONS) {
    if (needles.some((needle) => lower.includes(needle))) return reason;
  }
  const collapsed = collapseWhitespace(errorText);
  if (collapsed === '') return 'E_DOWNLOAD';
  const characters = Array.from(collapsed);
  if (characters.length > SHORT_REASON_MAX) return `${characters.slice(0, SHORT_REASON_MAX).join('')}...`;
  return collapsed;
}
