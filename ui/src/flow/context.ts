import type { CredentialsPrompt } from '../dialogs/credentials';
import type { PageState } from '../state';
import type { Store } from '../store';
import type { CardProgress } from './cardProgress';
import type { ProgressTracker } from './progress';
import type { StartPlan } from './startPlan';

/** What the flash flow works with; the page builds one and hands it to each step. */
export interface FlowContext {
  store: Store<PageState>;
  progress: ProgressTracker;
  credentials: CredentialsPrompt;
  cardProgress: CardProgress;
  /** Closes the result dialog and asks to write failed cards again, once the page is idle. */
  requestReflash: (plan: StartPlan) => void;
  /** Windows restarts the program elevated; elsewhere the core asks for the rights when it writes. */
  onWindows: boolean;
}
