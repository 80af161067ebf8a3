// Turns progress events into the percentage, status, speed and ETA texts of panel 04.
import { durationText, rateText } from '../format';
import type { DownloadProgressEvent, FlashProgressEvent } from '../records';

export interface ProgressDisplay {
  percent: number;
  statusText: string;
  speedText: string;
  etaText: string;
}

interface Start {
  time: number;
  bytes: number;
}

const TIMED_PHASES = new Set(['flash', 'verify']);

/** `now` gives seconds on a monotonic clock. */
export class ProgressTracker {
  private speedPhase: string | null = null;
  private speedStart: number | null = null;
  private etaPhase: string | null = null;
  private etaStart: Start | null = null;
  private downloadStart: Start | null = null;

  constructor(private readonly now: () => number) {}

  resetFlash(): void {
    this.speedPhase = null;
    this.speedStart = null;
    this.etaPhase = null;
    this.etaStart = null;
  }

  resetDownload(): void {
    this.downloadStart = null;
  }

  onFlashProgress(event: FlashProgressEvent): ProgressDisplay {
    const preparing = event.phase === 'flash' && event.bytesWritten <= 0;
    return {
      percent: event.percent,
      statusText: preparing ? 'Preparing SD card...' : event.message,
      speedText: this.flashSpeed(event),
      etaText: this.flashEta(event),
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

  // The speed is the phase's whole count over the time since its first event with written bytes.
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
      this.speedStart = this.now();
      return '';
    }
    const elapsed = this.now() - this.speedStart;
    return elapsed >= 0.5 ? rateText(event.bytesWritten / elapsed) : '';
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
