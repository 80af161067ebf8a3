// Asks for the user name and password of a catalogue version that requires them.
import { credentialsComplete, credentialsDestination, type CredentialsPrompt } from '../dialogs/credentials';
import type { CredentialsDialogState } from '../state';
import { PasswordInput } from './PasswordInput';
import { LockSymbol } from './icons';
import { useModalFocus } from './useModalFocus';

interface CredentialsDialogProps {
  dialog: CredentialsDialogState;
  prompt: CredentialsPrompt;
}

export function CredentialsDialog({ dialog, prompt }: CredentialsDialogProps) {
  const ref = useModalFocus<HTMLDivElement>({ initial: '#credentials-username', onEscape: () => prompt.cancel() });
  const destination = credentialsDestination(dialog.url);
  return (
    <div
      ref={ref}
      class="dialog-backdrop"
      role="dialog"
      aria-modal="true"
      aria-label="Credentials required"
      aria-describedby="credentials-dialog-message"
    >
      <form
        class="dialog-card credentials-dialog"
        onSubmit={(e) => {
          e.preventDefault();
          prompt.confirm();
        }}
      >
        <LockSymbol />
        <h3 class="dialog-title">Credentials required</h3>
        <p id="credentials-dialog-message" class="dialog-message">{`Enter credentials for ${dialog.versionName}.`}</p>
        {destination && (
          <p id="credentials-destination" class="dialog-message">{`They will be sent to ${destination.host}.`}</p>
        )}
        {destination?.unencrypted && (
          <p id="credentials-unencrypted" class="dialog-message" role="alert">
            This address uses plain http: the password would travel unencrypted.
          </p>
        )}
        <div class="field-grid dialog-fields">
          <label class="field">
            <span class="field-label">Username</span>
            <input
              id="credentials-username"
              type="text"
              autocomplete="username"
              placeholder="Username"
              value={dialog.username}
              onInput={(e) => prompt.edit({ username: e.currentTarget.value })}
            />
          </label>
          <div class="field">
            <label class="field-label" for="credentials-password">
              Password
            </label>
            <PasswordInput
              id="credentials-password"
              value={dialog.password}
              placeholder="Password"
              autocomplete="current-password"
              disabled={false}
              shown={dialog.passwordShown}
              onInput={(password) => prompt.edit({ password })}
              onToggleShown={() => prompt.edit({ passwordShown: !dialog.passwordShown })}
            />
          </div>
        </div>
        <div class="dialog-actions">
          <button type="button" onClick={() => prompt.cancel()}>
            Cancel
          </button>
          <button type="submit" class="primary-action" disabled={!credentialsComplete(dialog)}>
            OK
          </button>
        </div>
      </form>
    </div>
  );
}
