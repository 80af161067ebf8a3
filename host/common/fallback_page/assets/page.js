// The stand-in page of builds made without the real interface: it proves the host and the
// bridge by asking the host for its version and showing the answer.
const root = document.getElementById('root');

const main = document.createElement('main');
const header = document.createElement('header');
const icon = document.createElement('img');
icon.src = '/flasher.svg';
icon.alt = '';
const title = document.createElement('h1');
title.textContent = 'Varnok Flasher';
header.append(icon, title);
const note = document.createElement('p');
note.textContent = 'This build carries the stand-in page; build the interface in ui/ for the form.';
const status = document.createElement('output');
status.id = 'host-status';
status.textContent = 'Asking the host...';
main.append(header, note, status);
root.append(main);
document.getElementById('boot-splash')?.remove();

const host = window.__varnokHost;
if (host) {
  host.appVersion().then(
      (version) => {
        status.textContent = `Host version ${version}`;
        return host.setTitle(`Varnok Flasher v${version}`);
      },
      (error) => {
        status.textContent = `The host refused: ${error}`;
      });
} else {
  status.textContent = 'No host bridge in this window.';
}
