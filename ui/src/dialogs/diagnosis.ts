// The disk report of "Why is my card not listed?" as a person reads it: the devices that are never
// cards (loop devices, RAM disks) in one line, and no switch meant for the program's own tests.

const NEVER_CARDS = /^\s+not offered: (a loop device|a RAM disk)/;
// A clause that names an environment variable: a test switch, of no use to a person.
const TEST_SWITCH = /;\s*listed only when [A-Z][A-Z0-9_]* is set/g;

/** The report with every loop device and RAM disk folded into one line where the first stood. */
export function readableDiagnosis(report: string): string {
  const lines = report.split('\n');
  const kept: string[] = [];
  const folded: string[] = [];
  let foldAt = -1;
  for (let i = 0; i < lines.length; i++) {
    const reason = lines[i + 1];
    if (/^ {2}\S/.test(lines[i]) && reason !== undefined && NEVER_CARDS.test(reason)) {
      if (foldAt < 0) foldAt = kept.length;
      folded.push(lines[i].trim().split(/[:\s]/)[0]);
      i++;
      continue;
    }
    kept.push(lines[i].replace(TEST_SWITCH, ''));
  }
  if (folded.length > 0) {
    kept.splice(foldAt, 0, `  ${folded.join(', ')}`, '    not offered: loop devices and RAM disks, never cards');
  }
  return kept.join('\n');
}
