// The credentials dialog's answer channel: a waiting Start gets exactly one answer per opening.
import { CLOSED_CREDENTIALS, type CredentialsDialogState, type PageState } from '../state';
import type { Store } from '../store';

export interface Credentials {
  username: string;
  password: string;
}

export function credentialsComplete(dialog: Pick<CredentialsDialogState, 'username' | 'password'>): boolean {
  return dialog.username.trim() !== '' && dialog.password !== '';
}

export class CredentialsPrompt {
  private pending: ((answer: Credentials | null) => void) | null = null;

  constructor(private readonly store: Store<PageState>) {}

  ask(versionName: string): Promise<Credentials | null> {
    // A prompt left open is answered "cancel" so its waiter never hangs.
    this.settle(null);
    this.store.update({ credentials: { ...CLOSED_CREDENTIALS, open: true, versionName } });
    return new Promise((resolve) => {
      this.pending = resolve;
    });
  }

  edit(changes: Partial<Pick<CredentialsDialogState, 'username' | 'password' | 'passwordShown'>>): void {
    this.store.update((s) => ({ credentials: { ...s.credentials, ...changes } }));
  }

  confirm(): void {
    const dialog = this.store.state.credentials;
    if (!dialog.open || !credentialsComplete(dialog)) return;
    this.close();
    this.settle({ username: dialog.username, password: dialog.password });
  }

  cancel(): void {
    if (!this.store.state.credentials.open) return;
    this.close();
    this.settle(null);
  }

  private close(): void {
    this.store.update((s) => ({ credentials: { ...s.credentials, open: false, versionName: '' } }));
  }

  private settle(answer: Credentials | null): void {
    const resolve = this.pending;
    this.pending = null;
    resolve?.(answer);
  }
}
