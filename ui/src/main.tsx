import { render } from 'preact';
import { App } from './components/App';
import { Page } from './page';
import { browserStorage } from './preferences';
import './styles.css';

const page = new Page({
  storage: browserStorage,
  userAgent: navigator.userAgent,
  now: () => performance.now() / 1000,
});

const root = document.getElementById('root');
if (root) {
  render(<App page={page} />, root);
  document.getElementById('boot-splash')?.remove();
  page.begin(() => document.querySelector('.app-shell'));
  window.addEventListener('pagehide', () => page.dispose(), { once: true });
}
