import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { HOTSPOT, Preferences, type PreferenceStorage } from '../../src/preferences';

function memoryStorage(initial: Record<string, string> = {}) {
  const map = new Map(Object.entries(initial));
  const storage: PreferenceStorage = {
    getItem: (k) => map.get(k) ?? null,
    setItem: (k, v) => void map.set(k, v),
    removeItem: (k) => void map.delete(k),
  };
  return { map, preferences: new Preferences(() => storage) };
}

const brokenStorage = new Preferences(() => {
  throw new Error('storage disabled');
});

describe('reading remembered choices', () => {
  test('nothing stored starts as a first run', () => {
    assert.deepEqual(memoryStorage().preferences.load(), {
      imagePath: '',
      imageSource: '',
      downloadedVersions: [],
      selectedTarget: '',
      wifiSelection: HOTSPOT,
      customSsid: '',
      bssid: '',
    });
  });

  test('fallbacks: image source from a stored path, Wi-Fi from the old SSID key', () => {
    const { preferences } = memoryStorage({ 'varnok.lastImagePath': 'C:\\a.img', 'varnok.lastWifiSsid': 'Old' });
    const loaded = preferences.load();
    assert.equal(loaded.imageSource, '__CUSTOM_IMAGE__');
    assert.equal(loaded.wifiSelection, 'Old');
    assert.equal(loaded.customSsid, 'Old');
  });

  test('own keys win over fallbacks', () => {
    const { preferences } = memoryStorage({
      'varnok.lastImagePath': 'C:\\a.img',
      'varnok.lastImageSource': '1.2.0',
      'varnok.lastWifiSsid': 'Old',
      'varnok.lastWifiSelectedOption': '__CUSTOM__',
      'varnok.lastWifiCustomSsid': 'New',
    });
    const loaded = preferences.load();
    assert.deepEqual([loaded.imageSource, loaded.wifiSelection, loaded.customSsid], ['1.2.0', '__CUSTOM__', 'New']);
  });

  test('downloaded versions: parts trimmed, empty parts dropped, written back sorted', () => {
    const { map, preferences } = memoryStorage({ 'varnok.downloadedVersions': ' 1.0 ,,2.0,' });
    const loaded = preferences.load();
    assert.deepEqual(loaded.downloadedVersions, ['1.0', '2.0']);
    preferences.save({ downloadedVersions: ['b', 'B', '10', '9'] });
    assert.equal(map.get('varnok.downloadedVersions'), '10,9,B,b');
  });

  test('unreadable storage reads as empty values', () => {
    assert.equal(brokenStorage.read('varnok.lastImagePath'), '');
    assert.equal(brokenStorage.load().wifiSelection, HOTSPOT);
  });
});

describe('writing remembered choices', () => {
  test('blank values remove the key; SSID and BSSID are trimmed, the rest stored as given', () => {
    const { map, preferences } = memoryStorage({
      'varnok.lastWifiSelectedOption': 'x',
      'varnok.lastTargetDevice': 'd',
    });
    preferences.save({
      wifiSelection: '   ',
      selectedTarget: '',
      imagePath: ' C:\\spaced.img ',
      customSsid: '  Cafe  ',
      bssid: ' aa:bb ',
    });
    assert.equal(map.has('varnok.lastWifiSelectedOption'), false);
    assert.equal(map.has('varnok.lastTargetDevice'), false);
    assert.equal(map.get('varnok.lastImagePath'), ' C:\\spaced.img ');
    assert.equal(map.get('varnok.lastWifiCustomSsid'), 'Cafe');
    assert.equal(map.get('varnok.lastWifiBssid'), 'aa:bb');
  });

  test('forget removes all eight keys, including the read-only old SSID key', () => {
    const stored = Object.fromEntries(
      [
        'lastImagePath',
        'lastImageSource',
        'downloadedVersions',
        'lastTargetDevice',
        'lastWifiSelectedOption',
        'lastWifiCustomSsid',
        'lastWifiBssid',
        'lastWifiSsid',
      ].map((k) => [`varnok.${k}`, 'v']),
    );
    const { map, preferences } = memoryStorage({ ...stored, 'other.key': 'kept' });
    preferences.forget();
    assert.deepEqual([...map.keys()], ['other.key']);
  });

  test('storage failures are swallowed', () => {
    assert.doesNotThrow(() => brokenStorage.save({ imagePath: 'x' }));
    assert.doesNotThrow(() => brokenStorage.forget());
  });
});
