// A password input with a show/hide button, unless the web view brings its own reveal control.
import { EyeIcon, EyeOffIcon } from './icons';

const nativeReveal = typeof CSS !== 'undefined' && CSS.supports('selector(input::-ms-reveal)');

interface PasswordInputProps {
  id: string;
  value: string;
  placeholder: string;
  autocomplete: string;
  disabled: boolean;
  shown: boolean;
  onInput: (value: string) => void;
  onToggleShown: () => void;
}

export function PasswordInput(props: PasswordInputProps) {
  const plain = props.shown && !nativeReveal;
  const toggleLabel = plain ? 'Hide password' : 'Show password';
  return (
    <div class={nativeReveal ? 'password-field' : 'password-field with-reveal'}>
      <input
        id={props.id}
        type={plain ? 'text' : 'password'}
        value={props.value}
        placeholder={props.placeholder}
        autocomplete={props.autocomplete}
        disabled={props.disabled}
        onInput={(e) => props.onInput(e.currentTarget.value)}
      />
      {!nativeReveal && (
        <button
          type="button"
          class="reveal-button"
          title={toggleLabel}
          aria-label={toggleLabel}
          aria-pressed={plain}
          aria-controls={props.id}
          disabled={props.disabled}
          onClick={props.onToggleShown}
        >
          {plain ? <EyeOffIcon /> : <EyeIcon />}
        </button>
      )}
    </div>
  );
}
