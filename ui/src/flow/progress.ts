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
}

// The bar fills once per pass; the user is told which pass runs and how many there are.
const FLASH_STEPS = ['Checking image', 'Writing', 'Verifying', 'Finishing'];
const STEP_OF_PHASE: Record<string, number> = {
  prepare: 0,
  flash: 1,
  verify: 2,
  mount: 3,
  config: 3,
  finalize: 3,
  done: 3,
};

/** The pass a phase belongs to; null for phases that belong to the pass around them ("flush"). */
export function flashStepOf(phase: string): FlashStep | null {
  const index = STEP_OF_PHASE[phase];
  if (index === undefined) return null;
  return { label: FLASH_STEPS[index], index: index + 1, count: FLASH_STEPS.length };
}

export function flashStepText(step: FlashStep): string {
  return `${step.label} \u00b7 step ${step.index} of ${step.count}`;
}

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
  private etaPhase: string | null = null;
  private etaStart: Start | null = null;
  private downloadStart: Start | null = null;

  constructor(private readonly now: () => number) {}

  resetFlash(): void {
    this.speedPhase = null;
    this.speedStart = null;
    this.etaPhase = null;
    this.etaStart = null;
    this.step = null;
  }

  resetDownload(): void {
    this.downloadStart = null;
  }

  onFlashProgress(event: FlashProgressEvent): FlashProgressDisplay {
    const preparing = event.phase === 'flash' && event.bytesWritten <= 0;
    const step = flashStepOf(event.phase);
    // Equal steps stay the same object, so the store sees no change and nothing is announced again.
    if (step && (this.step === null || step.index !== this.step.index)) this.step = step;
    return {
      percent: event.percent,
      statusText: preparing ? 'Preparing SD card...' : event.message,
      speedText: this.flashSpeed(event),
      etaText: this.flashEta(event),
      flashStep: this.step,
    };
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

  // The ETA uses the rate since the phase's first timed event, so a resumed count does not inflate it.
  private flashEta(event: FlashProgressEvent): string {
    if (!TIMED_PHASES.has(event.phase)) {
      this.etaPhase = null;
      this.etaStart = null;
      return '';
    }
    if (event.bytesWritten <= 0 || event.totalBytes <= event.bytesWritten) return '';
    if (event.phase !== this.etaPhase) {
      this.etaPhase = event.phase;
      this.etaStart = null;
    }
    if (!this.etaStart) {
      this.etaStart = { time: this.now(), bytes: event.bytesWritten };
      return '';
    }
    const elapsed = this.now() - this.etaStart.time;
    if (elapsed < 1) return '';
    const rate = Math.max(0, event.bytesWritten - this.etaStart.bytes) / elapsed;
    if (rate <= 0) return '';
    return `ETA: ${durationText((event.totalBytes - event.bytesWritten) / rate)}`;
  }
}
