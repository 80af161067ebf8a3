import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  collapseWhitespace,
  durationText,
  fileNameOf,
  networkLabel,
  rateText,
  shortImageName,
  shortReason,
  sortTargets,
  targetLabel,
} from '../../src/format';
import type { FlashTarget, StorageKind } from '../../src/records';

const target = (displayName: string, storageKind: StorageKind, sizeBytes = 1): FlashTarget => ({
  device: `dev-${displayName}-${storageKind}`,
  displayName,
  sizeBytes,
  storageKind,
  identity: '',
});

describe('target label', () => {
  const cases: Array<[string, FlashTarget, string]> = [
    ['SD card in GB', target('Reader', 'sdCard', 31914983424), '31.9 GB · SD card · Reader'],
    ['just under a unit step keeps the smaller unit', target('X', 'usbStorage', 999999), '1,000 kB · USB storage · X'],
    ['whole numbers without a fraction', target('X', 'mmcCard', 2000000000), '2 GB · MMC card · X'],
    ['bytes', target('X', 'likelySdCard', 512), '512 B · Likely SD card · X'],
    ['terabytes stay the last unit', target('X', 'otherStorage', 4.2e15), '4,200 TB · Storage · X'],
    ['zero bytes', target('X', 'sdCard', 0), 'Capacity unavailable · SD card · X'],
    ['unknown size', target('X', 'sdCard', Number.NaN), 'Capacity unavailable · SD card · X'],
  ];
  for (const [name, input, expected] of cases) {
    test(name, () => assert.equal(targetLabel(input, 'en-US'), expected));
  }
  test('uses the locale decimal sign', () => {
    assert.equal(targetLabel(target('X', 'sdCard', 31914983424), 'de-DE'), '31,9 GB · SD card · X');
  });
});

describe('target order', () => {
  const names = (list: FlashTarget[]) => list.map((t) => `${t.displayName}/${t.storageKind}`);
  test('by kind rank, then by name ignoring case', () => {
    const sorted = sortTargets([target('b', 'usbStorage'), target('A', 'sdCard'), target('a', 'likelySdCard')], 'en');
    assert.deepEqual(names(sorted), ['A/sdCard', 'a/likelySdCard', 'b/usbStorage']);
    const cards = sortTargets([target('b', 'sdCard'), target('A', 'sdCard')], 'en');
    assert.deepEqual(names(cards), ['A/sdCard', 'b/sdCard']);
  });
  test('equal names keep the listed order and the input is not changed', () => {
    const first = { ...target('card', 'mmcCard'), device: 'first' };
    const second = { ...target('CARD', 'otherStorage'), device: 'second' };
    const input = [first, second];
    assert.deepEqual(
      sortTargets(input, 'en').map((t) => t.device),
      ['first', 'second'],
    );
    assert.equal(input[0], first);
  });
});

describe('network label', () => {
  const cases: Array<[Parameters<typeof networkLabel>[0], string]> = [
    [{ ssid: 'Home', bandGhz: 2.4, signalDbm: -51 }, '[2.4] Home (-51 dBm)'],
    [{ ssid: 'Home', bandGhz: 5, signalDbm: null }, '[5] Home'],
    [{ ssid: 'Home', bandGhz: 6.0 }, '[6] Home'],
    [{ ssid: 'Home' }, 'Home'],
    [{ ssid: '<b>x</b>', signalDbm: -90 }, '<b>x</b> (-90 dBm)'],
  ];
  for (const [network, expected] of cases) test(expected, () => assert.equal(networkLabel(network), expected));
});

describe('duration and rate texts', () => {
  const durations: Array<[number, string]> = [
    [0, '0s'],
    [-3, '0s'],
    [0.5, '1s'],
    [59.4, '59s'],
    [59.5, '1m 00s'],
    [125, '2m 05s'],
    [3599.5, '1h 00m'],
    [3725, '1h 02m'],
    [Number.NaN, '0s'],
  ];
  for (const [seconds, expected] of durations) {
    test(`${seconds} s reads ${expected}`, () => assert.equal(durationText(seconds), expected));
  }
  const rates: Array<[number, string]> = [
    // Decimal megabytes, as the card sizes: 18.3 million bytes a second is 18.3 MB/s.
    [18.3e6, '18.3 MB/s'],
    [1048576, '1.05 MB/s'],
    [50e6, '50.0 MB/s'],
    [9.999e6, '10.00 MB/s'],
    [99.96e6, '100.0 MB/s'],
    [150e6, '150 MB/s'],
    [0, '0.00 MB/s'],
  ];
  for (const [bytes, expected] of rates) test(`rate ${expected}`, () => assert.equal(rateText(bytes), expected));
});

describe('short reason of a download failure', () => {
  const long = `I/O error: ${'disk full '.repeat(20)}`;
  const cases: Array<[string, string]> = [
    ['Network error: HTTP 401 Unauthorized', 'HTTP 401'],
    ['server said http\t503 then network down', 'HTTP 503'],
    ['I/O error: Access is denied. (os error 5)', 'OS 5'],
    ['Network error: operation timed out on the network', 'TIMEOUT'],
    ['request Timeout', 'TIMEOUT'],
    ['Network error: failed to lookup address information', 'DNS'],
    ['Name or service not known', 'DNS'],
    ['Network error: Connection reset by peer', 'CONNECTION'],
    ['Network error: unreachable', 'NETWORK'],
    ['SSL certificate problem: unable to get local issuer', 'TLS'],
    ['TIMEOUT', 'TIMEOUT'],
    ['   \n\t ', 'E_DOWNLOAD'],
    ['  checksum\n\n mismatch  ', 'checksum mismatch'],
    [long, `${collapseWhitespace(long).slice(0, 120)}...`],
  ];
  for (const [input, expected] of cases) {
    test(JSON.stringify(input).slice(0, 60), () => assert.equal(shortReason(input), expected));
  }
});

describe('text helpers', () => {
  test('white-space collapse', () => assert.equal(collapseWhitespace('\t a \n\u00a0 b  '), 'a b'));
  const paths: Array<[string, string]> = [
    ['C:\\Images\\a.img', 'a.img'],
    ['/home/u/b.img.gz', 'b.img.gz'],
    ['mixed/dir\\c.zip', 'c.zip'],
    ['plain.img', 'plain.img'],
  ];
  for (const [path, name] of paths) test(`file name of ${path}`, () => assert.equal(fileNameOf(path), name));
});

describe('image file names in the list', () => {
  const names: Array<[string, string]> = [
    ['varnok-1.1.0-aaaaaaaaaaaaaaaa.img', 'varnok-1.1.0-aaaaaaaaaaaaaaaa.img'],
    // The version is cut in its middle; the hash and the extension stay whole.
    ['varnok-2.0.0-beta.3-nightly-20270104-00112233445566ff.img.zip', 'varnok…270104-00112233445566ff.img.zip'],
    ['varnok-10.20.30-release-candidate-0123456789abcdef.img', 'varnok-1…andidate-0123456789abcdef.img'],
  ];
  for (const [name, shown] of names) {
    test(name, () => {
      assert.equal(shortImageName(name), shown);
      assert.ok(Array.from(shortImageName(name)).length <= 38);
    });
  }
  test('a long name without a hash is cut in its middle', () => {
    assert.equal(shortImageName('a'.repeat(30) + 'b'.repeat(30), 10), 'aa…bbbbbbb');
  });
});
