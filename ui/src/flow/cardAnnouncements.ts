// What a screen reader is told of a run of several cards: each card's end once, by its card.
import type { CardRow, PageState } from '../state';
import { CARD_ERASED_NOTE } from './progress';

function endText(row: CardRow): string {
  if (row.outcome === 'done') return `${row.device}: ${row.statusText}`;
  const failed = `${row.device}: failed: ${row.error}`;
  return row.erased ? `${failed} ${CARD_ERASED_NOTE}` : failed;
}

/** The end of a card that ended with this change while the others still run; null otherwise. */
export function cardAnnouncement(previous: PageState, next: PageState): string | null {
  if (!next.flashing || next.cardRows === previous.cardRows) return null;
  if (next.resultDialog !== null && next.resultDialog !== previous.resultDialog) return null;
  const ended = next.cardRows.filter(
    (row) => row.outcome !== null && previous.cardRows.find((p) => p.device === row.device)?.outcome === null,
  );
  return ended.length === 0 ? null : ended.map(endText).join('. ');
}
