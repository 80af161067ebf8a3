// What a failure means to the person at the window, and what to do next. The core's exact message
// stays beside it, under Details, for a bug report.
import { sizeText } from '../format';
import { FAILURE_TEXTS } from '../flow/failureTexts';

export interface PlainFailure {
  /** One or two sentences: what happened, then the next step. */
  lead: string;
  /** Writing the same card again cannot help: the card itself is at fault. */
  cardAtFault: boolean;
}

const TRY_ANOTHER = 'Try another card.';

interface Rule {
  test: RegExp;
  plain: (match: RegExpMatchArray) => PlainFailure;
}

const atByte = (match: RegExpMatchArray) => sizeText(Number(match[1]));

/** A pattern that finds `text` as it stands: at the start of the message, or `anywhere` in it. */
function literal(text: string, where: 'start' | 'anywhere'): RegExp {
  const escaped = text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  return new RegExp(where === 'start' ? `^${escaped}` : escaped);
}

const RULES: readonly Rule[] = [
  {
    test: /cannot write (?:the SD card \S+ )?at byte (\d+)/,
    plain: (m) => ({ lead: `The SD card stopped accepting data at ${atByte(m)}: it is probably faulty. ${TRY_ANOTHER}`, cardAtFault: true }),
  },
  {
    test: /cannot read (?:the SD card \S+ )?at byte (\d+)/,
    plain: (m) => ({ lead: `The SD card could not be read back at ${atByte(m)}: it is probably faulty. ${TRY_ANOTHER}`, cardAtFault: true }),
  },
  {
    test: /is counterfeit/,
    plain: () => ({ lead: `The SD card holds far less than it claims: it is a fake. ${TRY_ANOTHER}`, cardAtFault: true }),
  },
  {
    test: /Image does not fit on the selected SD card/,
    plain: () => ({ lead: 'The image is larger than this SD card. Use a larger card.', cardAtFault: true }),
  },
  {
    test: /is write-protected|is read-only/,
    plain: () => ({ lead: 'The SD card is locked against writing. Slide the lock switch on the card or its adapter away from LOCK, then flash it again.', cardAtFault: false }),
  },
  {
    test: literal(FAILURE_TEXTS.verificationFailed, 'start'),
    plain: () => ({ lead: 'The SD card did not give back what was written to it. Flash it again; if that fails too, try another card.', cardAtFault: false }),
  },
  {
    test: literal(FAILURE_TEXTS.imageIntegrity, 'anywhere'),
    plain: () => ({ lead: 'The image file is damaged or incomplete: nothing was written. Download it again or choose another file.', cardAtFault: false }),
  },
  {
    test: literal(FAILURE_TEXTS.imageNameRule, 'anywhere'),
    plain: () => ({ lead: "The image file's name does not carry its check code, so it cannot be checked: nothing was written. Use the file under the name it was published with.", cardAtFault: false }),
  },
  {
    test: literal(FAILURE_TEXTS.imageNotFound, 'start'),
    plain: () => ({ lead: 'The image file is no longer there: nothing was written. Choose it again.', cardAtFault: false }),
  },
  {
    test: literal(FAILURE_TEXTS.cardWriterRefused, 'start'),
    plain: () => ({ lead: 'Writing a card needs the administrator password, and it was not given: the card was not touched.', cardAtFault: false }),
  },
];

/** The plain words for a failure's message, or null when there is nothing more to say than it. */
export function plainFailure(errorText: string): PlainFailure | null {
  for (const rule of RULES) {
    const match = errorText.match(rule.test);
    if (match) return rule.plain(match);
  }
  return null;
}
