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

// The host the credentials will be sent to, and whether they would cross the network in the
// clear; nothing for an address that names no host.
export function credentialsDestination(url: string): { host: string; unencrypted: boolean } | null {
  try {
    const parsed = new URL(url);
    return parsed.host === '' ? null : { host: parsed.host, unencrypted: parsed.protocol === 'http:' };
  } catch {
    return null;
  }
}

export class CredentialsPrompt {
  private pending: ((answer: Credentials | null) => void) | null = null;

  constructor(private readonly store: Store<PageState>) {}

  ask(versionName: string, url = ''): Promise<Credentials | null> {
    // A prompt left open is answered "cancel" so its waiter never hangs.
    this.settle(null);
    this.store.update({ credentials: { ...CLOSED_CREDENTIALS, open: true, versionName, url } });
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
    this.store.update((s) => ({ credentials: { ...s.credentials, open: false, versionName: '', url: '' } }));
  }

  private settle(answer: Credentials | null): void {
    const resolve = this.pending;
    this.pending = null;
    resolve?.(answer);
  }
}
