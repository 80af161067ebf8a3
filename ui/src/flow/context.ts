import type { CredentialsPrompt } from '../dialogs/credentials';
import type { PageState, ReflashTarget } from '../state';
import type { Store } from '../store';
import type { CardProgress } from './cardProgress';
import type { ProgressTracker } from './progress';

/** What the flash flow works with; the page builds one and hands it to each step. */
export interface FlowContext {
  store: Store<PageState>;
  progress: ProgressTracker;
  credentials: CredentialsPrompt;
  cardProgress: CardProgress;
  requestReflash: (target: ReflashTarget) => void;
  /** Windows restarts the program elevated; elsewhere the core asks for the rights when it writes. */
  onWindows: boolean;
  /** Asks to write these failed cards of a run of several again. */
  requestReflashCards: (cards: readonly ReflashTarget[]) => void;
}
