// The look of the primary buttons under the pointer, read from the computed style.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { VERSION_AUTH, browserSuite, eventually, selectors as $, type OpenedPage } from './harness';

const suite = browserSuite({ before, after });

const SURFACE_HOVER = 'rgb(34, 39, 48)';
const BORDER_HOVER = 'rgb(70, 80, 94)';
const PRIMARY_BORDER = 'rgb(54, 58, 66)';
const CANVAS = 'rgb(23, 26, 31)';

interface Look {
  image: string;
  color: string;
  border: string;
}

function look(opened: OpenedPage, selector: string): Promise<Look> {
  return opened.page.$eval(selector, (button) => {
    const style = getComputedStyle(button);
    return { image: style.backgroundImage, color: style.backgroundColor, border: style.borderTopColor };
  });
}

async function expectLook(opened: OpenedPage, selector: string, expected: Partial<Look>, gradient: boolean) {
  await eventually(async () => {
    const actual = await look(opened, selector);
    assert.equal(actual.image.startsWith('linear-gradient('), gradient, `background image ${actual.image}`);
    for (const [key, value] of Object.entries(expected)) assert.equal(actual[key as keyof Look], value, key);
  });
}

/** The credentials dialog of a version that asks for them, with its fields filled or left empty. */
async function credentialsOk(opened: OpenedPage, filled: boolean): Promise<void> {
  await opened.page.waitForSelector('#image-source option[value="1.5.0-beta"]', { state: 'attached' });
  await opened.page.selectOption('#image-source', '1.5.0-beta');
  await opened.page.click($.startButton);
  await opened.page.waitForSelector('.credentials-dialog');
  if (filled) {
    await opened.page.fill('#credentials-username', 'me');
    await opened.page.fill('#credentials-password', 'pw');
  }
}

describe('primary buttons', () => {
  const withAuthVersion = { responses: { list_varnok_versions: { value: [VERSION_AUTH] } } };
  const ok = '.credentials-dialog button[type="submit"]';
  const cases = [
    {
      name: '"Start flashing": hover surface and border under the pointer, canvas when pressed',
      selector: $.startButton,
      prepare: async () => undefined,
      enabled: true,
    },
    {
      name: '"OK": hover surface and border under the pointer, canvas when pressed',
      selector: ok,
      prepare: (o: OpenedPage) => credentialsOk(o, true),
      enabled: true,
    },
    {
      name: 'a disabled "OK" keeps its gradient and border under the pointer',
      selector: ok,
      prepare: (o: OpenedPage) => credentialsOk(o, false),
      enabled: false,
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const opened = await suite.open(withAuthVersion);
      try {
        await c.prepare(opened);
        assert.equal(await opened.page.isEnabled(c.selector), c.enabled);
        await opened.page.mouse.move(0, 0);
        await expectLook(opened, c.selector, { border: PRIMARY_BORDER }, true);
        await opened.page.hover(c.selector, { force: !c.enabled });
        if (!c.enabled) {
          // A disabled button ignores the pointer: give a transition time to show that it does not start.
          await opened.page.waitForTimeout(300);
          await expectLook(opened, c.selector, { border: PRIMARY_BORDER }, true);
          return;
        }
        await expectLook(opened, c.selector, { color: SURFACE_HOVER, border: BORDER_HOVER }, false);
        await opened.page.mouse.down();
        await expectLook(opened, c.selector, { color: CANVAS }, false);
      } finally {
        await opened.close();
      }
    });
  }
});
