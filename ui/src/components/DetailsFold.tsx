// The exact text behind a dialog's plain words, folded away until asked for, with Copy for a bug
// report.
import { useState } from 'preact/hooks';
import { copyText } from '../clipboard';

interface DetailsFoldProps {
  text: string;
  /** Shown in place of `text`, where that is the full text for a report but too much to read. */
  shown?: string;
  preClass?: string;
  busy?: boolean;
}

export function DetailsFold({ text, shown, preClass, busy = false }: DetailsFoldProps) {
  const [copied, setCopied] = useState(false);
  const copy = () => {
    copyText(text).then(setCopied, () => undefined);
  };
  return (
    <details class="dialog-more">
      <summary>Details</summary>
      <pre class={preClass ? `dialog-details ${preClass}` : 'dialog-details'} aria-busy={busy}>
        {shown ?? text}
      </pre>
      <button type="button" class="copy-action" disabled={busy} onClick={copy}>
        {copied ? 'Copied' : 'Copy'}
      </button>
      <div class="visually-hidden" role="status">
        {copied ? 'Copied to the clipboard.' : ''}
      </div>
    </details>
  );
}
