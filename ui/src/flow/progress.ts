// Turns progress events into the percentage, status, speed and ETA texts of panel 04.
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
}

// The bar fills once per step; the user is told which step runs and how many there are.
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

/** `now` gives seconds on a monotonic clock. */
export class ProgressTracker {
  private speedPhase: string | null = null;
  private speedStart: Start | null = null;
  private step: FlashStep | null = null;
  private stepPercent = 0;
  private ratePhase: string | null = null;
  private rateStart: Start | null = null;
  private writeRate: number | null = null;
  private verifyRate: number | null = null;
  private cardWritten = false;
  private imageComplete = false;
  private downloadStart: Start | null = null;

  constructor(private readonly now: () => number) {}

  resetFlash(): void {
    this.speedPhase = null;
    this.speedStart = null;
    this.step = null;
    this.stepPercent = 0;
    this.ratePhase = null;
    this.rateStart = null;
    this.writeRate = null;
    this.verifyRate = null;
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
    // Equal steps stay the same object, so the store sees no change and nothing is announced again;
    // within a step the bar only moves forward.
    if (step && (this.step === null || step.index !== this.step.index)) {
      this.step = step;
      this.stepPercent = event.percent;
    } else {
      this.stepPercent = Math.max(this.stepPercent, event.percent);
    }
    this.followCard(event);
    return {
      percent: this.stepPercent,
      statusText: preparing ? 'Preparing SD card...' : event.message,
      speedText: this.flashSpeed(event),
      etaText: '',
      timeLeftText: this.timeLeft(event),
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

  // The clock starts at the phase's first event with written bytes, so the bytes counted are those
  // moved since then; counting that event's own bytes too would show a speed that falls all pass long.
  private flashSpeed(event: FlashProgressEvent): string {
    if (!TIMED_PHASES.has(event.phase)) {
      this.speedPhase = null;
      this.speedStart = null;
      return '';
    }
    if (event.phase !== this.speedPhase) {
      this.speedPhase = event.phase;
      this.speedStart = null;
    }
    if (event.bytesWritten <= 0) return '';
    if (this.speedStart === null) {
      this.speedStart = { time: this.now(), bytes: event.bytesWritten };
      return '';
    }
    const elapsed = this.now() - this.speedStart.time;
    if (elapsed < 0.5) return '';
    return rateText(Math.max(0, event.bytesWritten - this.speedStart.bytes) / elapsed);
  }

  // The whole flash still to go: the rest of the write, then the whole verify pass, at the speeds
  // measured so far (the write's speed stands in for the verify pass until that has its own).
  private timeLeft(event: FlashProgressEvent): string {
    this.measureRate(event);
    const size = event.totalBytes;
    const stepIndex = this.step?.index ?? 0;
    const verifyRate = this.verifyRate ?? this.writeRate;
    if (this.writeRate === null || verifyRate === null || size <= 0) return '';
    let seconds: number;
    if (stepIndex === 2) {
      const written = event.phase === 'flash' ? event.bytesWritten : size;
      seconds = Math.max(0, size - written) / this.writeRate + size / verifyRate;
    } else if (stepIndex === 3) {
      seconds = Math.max(0, size - event.bytesWritten) / verifyRate;
    } else {
      return '';
    }
    return `${durationText(seconds)} left`;
  }

  // A pass's rate counts the bytes moved since its first timed event, once a second has passed.
  private measureRate(event: FlashProgressEvent): void {
    if (!TIMED_PHASES.has(event.phase) || event.bytesWritten <= 0) return;
    if (event.phase !== this.ratePhase) {
      this.ratePhase = event.phase;
      this.rateStart = null;
    }
    if (!this.rateStart) {
      this.rateStart = { time: this.now(), bytes: event.bytesWritten };
      return;
    }
    const elapsed = this.now() - this.rateStart.time;
    if (elapsed < 1) return;
    const rate = Math.max(0, event.bytesWritten - this.rateStart.bytes) / elapsed;
    if (rate <= 0) return;
    if (event.phase === 'flash') this.writeRate = rate;
    else this.verifyRate = rate;
  }
}
