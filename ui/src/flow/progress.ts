// Turns progress events into the whole flash's share, and the status, speed and time left of panel 04.
import { durationText, rateText } from '../format';
import type { DownloadProgressEvent, FlashProgressEvent } from '../records';
import type { FlashStep } from '../state';

export interface ProgressDisplay {
  percent: number;
  statusText: string;
  speedText: string;
  etaText: string;
}

export interface FlashProgressDisplay extends ProgressDisplay {
  flashStep: FlashStep | null;
  /** Time left for the whole flash, from the bytes still to write and verify; empty while unknown. */
  timeLeftText: string;
  secondsLeft: number | null;
}

// The user is told which step runs and how many there are; the bar counts the whole flash.
const FLASH_STEPS = ['Checking image', 'Writing', 'Verifying', 'Finishing'];
const STEP_OF_PHASE: Record<string, number> = {
  prepare: 1,
  flash: 2,
  verify: 3,
  mount: 4,
  config: 4,
  finalize: 4,
  done: 4,
};

function step(index: number): FlashStep {
  return { label: FLASH_STEPS[index - 1], index, count: FLASH_STEPS.length };
}

/**
 * The step a phase belongs to, given the step reached so far; null for a phase of no step. A flush
 * ends the write until the verify pass has run; after it, the flush, the header and its check finish
 * the card. Steps never go back, so a pass that restarts its count stays in the step it reached.
 */
export function flashStepOf(phase: string, reached: FlashStep | null = null): FlashStep | null {
  const current = reached?.index ?? 0;
  const index = phase === 'flush' ? (current >= 3 ? 4 : 2) : STEP_OF_PHASE[phase];
  if (index === undefined) return null;
  return step(Math.max(index, current));
}

export function flashStepText(step: FlashStep): string {
  return `${step.label} \u00b7 step ${step.index} of ${step.count}`;
}

/** Shown beside the status after a cancel or failure that left the card erased but not written. */
export const CARD_ERASED_NOTE = 'The SD card was erased and holds no usable system: flash it again before use.';

interface Start {
  time: number;
  bytes: number;
}

const TIMED_PHASES = new Set(['flash', 'verify']);

// Where each stage starts and ends within the whole flash, as the dock's bar counts it: the passes
// over the image take nearly all of the time, the image check least (it is often remembered).
const CHECK_END = 0.1;
const WRITE_END = 0.55;
const VERIFY_END = 0.97;
const RELEASING = 0.98;

/** The share of the whole flash done, 0 to 1, from its events; it never goes back. */
export class WholeFlashShare {
  private fraction = 0;
  private verified = false;

  on(event: FlashProgressEvent): number {
    const share = Math.min(1, Math.max(0, event.percent / 100));
    let reached: number;
    if (event.phase === 'prepare') reached = CHECK_END * share;
    else if (event.phase === 'flash') reached = CHECK_END + (WRITE_END - CHECK_END) * share;
    // The first flush ends the write pass; one after the verify pass belongs to the header.
    else if (event.phase === 'flush') reached = this.verified ? VERIFY_END : WRITE_END;
    else if (event.phase === 'verify') {
      this.verified = true;
      reached = WRITE_END + (VERIFY_END - WRITE_END) * share;
    } else if (event.phase === 'done') reached = 1;
    else reached = RELEASING;
    this.fraction = Math.max(this.fraction, reached);
    return this.fraction;
  }
}

// SD cards read two to four times as fast as they write: the verify pass is reckoned at this many
// times the write's speed until it has measured its own.
export const READ_WRITE_PRIOR = 3;
// The header is the image's first chunk, written and checked after the verify pass; the chunk at
// the image's end is read once more after it.
const HEADER_BYTES = 16 * 1024 * 1024;
// Mounting the card, writing wifi.txt and releasing the card, once the image is on it: well under
// a second on the cards measured.
export const FINISHING_SECONDS = 0.5;
// How quickly the figure shown follows a new estimate: it counts down between events and moves a
// share of the way to each new estimate, so one uneven chunk does not make it jump.
const SMOOTHING_SECONDS = 2;
// A pass's speed is shown once it has run this long; the time left takes it from the second event
// on, so that it can be shown early in the write and is smoothed instead.
const SHOWN_AFTER_SECONDS = 0.5;

interface Speed {
  rate: number;
  shown: boolean;
}

/** A pass's speed: the bytes moved since its first event with bytes, over the time since then. */
class PassSpeed {
  private phase: string | null = null;
  private start: Start | null = null;

  constructor(private readonly now: () => number) {}

  /** The speed, or null before a second event of the pass; a new phase starts afresh. */
  on(event: FlashProgressEvent): Speed | null {
    if (event.phase !== this.phase) {
      this.phase = event.phase;
      this.start = null;
    }
    if (!TIMED_PHASES.has(event.phase) || event.bytesWritten <= 0) return null;
    if (this.start === null) {
      this.start = { time: this.now(), bytes: event.bytesWritten };
      return null;
    }
    const elapsed = this.now() - this.start.time;
    const rate = elapsed > 0 ? Math.max(0, event.bytesWritten - this.start.bytes) / elapsed : 0;
    return rate > 0 ? { rate, shown: elapsed >= SHOWN_AFTER_SECONDS } : null;
  }
}

/**
 * The time the whole flash still needs: the rest of the write, the verify pass, the header's round
 * trip and the finishing, at the write's speed and the verify pass's own (or the prior until it
 * has one), smoothed. Seconds on the clock `now`.
 */
export class TimeLeftEstimate {
  private writeRate: number | null = null;
  private readRate: number | null = null;
  private finishingSince: number | null = null;
  private shown: { seconds: number; at: number } | null = null;

  constructor(private readonly now: () => number) {}

  /** Seconds left after this event, or null while unknown; `rate` is the running pass's speed. */
  on(event: FlashProgressEvent, step: number, rate: number | null): number | null {
    if (rate !== null && step === 2 && event.phase === 'flash') this.writeRate = rate;
    if (rate !== null && step === 3) this.readRate = rate;
    const estimate = this.estimate(event, step);
    if (estimate === null) return null;
    return this.smoothed(estimate);
  }

  private estimate(event: FlashProgressEvent, step: number): number | null {
    const size = event.totalBytes;
    if (this.writeRate === null || size <= 0 || step < 2) return null;
    const write = this.writeRate;
    const read = this.readRate ?? write * READ_WRITE_PRIOR;
    const header = Math.min(size, HEADER_BYTES);
    const headerTrip = header / write + header / read + header / read;
    const verify = (bytesLeft: number) => Math.max(0, bytesLeft) / read;
    if (step === 2) {
      const toWrite = event.phase === 'flash' ? size - event.bytesWritten : 0;
      return Math.max(0, toWrite) / write + verify(size - header) + headerTrip + FINISHING_SECONDS;
    }
    if (step === 3) return verify(size - header - event.bytesWritten) + headerTrip + FINISHING_SECONDS;
    if (event.phase === 'done') return 0;
    if (event.phase === 'flush') return headerTrip + FINISHING_SECONDS;
    if (event.phase === 'verify' && event.bytesWritten < size) return (2 * header) / read + FINISHING_SECONDS;
    this.finishingSince ??= this.now();
    return Math.max(0, FINISHING_SECONDS - (this.now() - this.finishingSince));
  }

  private smoothed(estimate: number): number {
    const now = this.now();
    if (this.shown === null) {
      this.shown = { seconds: estimate, at: now };
      return estimate;
    }
    const elapsed = Math.max(0, now - this.shown.at);
    const counted = Math.max(0, this.shown.seconds - elapsed);
    const weight = 1 - Math.exp(-elapsed / SMOOTHING_SECONDS);
    const seconds = counted + (estimate - counted) * weight;
    this.shown = { seconds, at: now };
    return seconds;
  }
}

export function timeLeftText(seconds: number | null): string {
  return seconds === null ? '' : `${durationText(seconds)} left`;
}

/** `now` gives seconds on a monotonic clock. */
export class ProgressTracker {
  private step: FlashStep | null = null;
  private whole = new WholeFlashShare();
  private speed: PassSpeed;
  private timeLeft: TimeLeftEstimate;
  private cardWritten = false;
  private imageComplete = false;
  private downloadStart: Start | null = null;

  constructor(private readonly now: () => number) {
    this.speed = new PassSpeed(now);
    this.timeLeft = new TimeLeftEstimate(now);
  }

  resetFlash(): void {
    this.step = null;
    this.whole = new WholeFlashShare();
    this.speed = new PassSpeed(this.now);
    this.timeLeft = new TimeLeftEstimate(this.now);
    this.cardWritten = false;
    this.imageComplete = false;
  }

  resetDownload(): void {
    this.downloadStart = null;
  }

  /** Whether the running flash has begun to write the card but not yet completed its image. */
  cardErased(): boolean {
    return this.cardWritten && !this.imageComplete;
  }

  onFlashProgress(event: FlashProgressEvent): FlashProgressDisplay {
    const preparing = event.phase === 'flash' && event.bytesWritten <= 0;
    const step = flashStepOf(event.phase, this.step);
    // Equal steps stay the same object, so the store sees no change and nothing is announced again.
    if (step && (this.step === null || step.index !== this.step.index)) this.step = step;
    this.followCard(event);
    const speed = this.speed.on(event);
    const secondsLeft = this.timeLeft.on(event, this.step?.index ?? 0, speed?.rate ?? null);
    return {
      percent: this.whole.on(event) * 100,
      statusText: preparing ? 'Preparing SD card...' : event.message,
      speedText: speed?.shown ? rateText(speed.rate) : '',
      etaText: '',
      timeLeftText: timeLeftText(secondsLeft),
      secondsLeft,
      flashStep: this.step,
    };
  }

  private followCard(event: FlashProgressEvent): void {
    if (['flash', 'flush', 'verify'].includes(event.phase)) this.cardWritten = true;
    const headerChecked = this.step?.index === 4 && event.phase === 'verify' && event.bytesWritten >= event.totalBytes;
    if (headerChecked || ['mount', 'config', 'finalize', 'done'].includes(event.phase)) this.imageComplete = true;
  }

  onDownloadProgress(event: DownloadProgressEvent): ProgressDisplay {
    const display = { percent: event.percent, statusText: event.message, speedText: '', etaText: '' };
    if (event.bytesReceived <= 0 || event.totalBytes <= 0) {
      this.downloadStart = null;
      return display;
    }
    if (!this.downloadStart) {
      this.downloadStart = { time: this.now(), bytes: event.bytesReceived };
      return display;
    }
    const elapsed = this.now() - this.downloadStart.time;
    if (elapsed < 0.5) return display;
    const rate = Math.max(0, event.bytesReceived - this.downloadStart.bytes) / elapsed;
    if (rate <= 0) return display;
    const remaining = Math.max(0, event.totalBytes - event.bytesReceived) / rate;
    return { ...display, speedText: rateText(rate), etaText: `ETA: ${durationText(remaining)}` };
  }
}
