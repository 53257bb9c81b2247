// The pages as a browser loads them from the embedded bytes: every reference
// lands on a served file, module scripts arrive as JavaScript, and the
// Content-Security-Policy keeps out anything that is not the app's own.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startSuite, openPage, UI_ROOT } from './harness.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.stop(); });

describe('loading', () => {
  for (const file of ['shell.html', 'bar.html']) {
    test(`${file}: every request is answered from the embedded files`, async () => {
      const answers = [];
      const page = await openPage(suite.browser, `${suite.origin}/${file}`, {
        reducedMotion: 'reduce',
        prepare: (p) => p.on('response', (r) => answers.push({
          path: new URL(r.url()).pathname, status: r.status(), type: r.headers()['content-type'],
          body: r.status() === 200 ? r.body() : null,
        })),
      });
      await page.waitForLoadState('networkidle');
      assert.ok(answers.length >= 4, `${file} made ${answers.length} requests`);
      for (const a of answers) {
        const onDisk = join(UI_ROOT, a.path);
        assert.equal(a.status, 200, a.path);
        assert.deepEqual(Buffer.compare(await a.body, readFileSync(onDisk)), 0, `${a.path} differs from the file`);
        if (a.path.endsWith('.js')) assert.equal(a.type, 'text/javascript; charset=utf-8', a.path);
        if (a.path.endsWith('.css')) assert.equal(a.type, 'text/css; charset=utf-8', a.path);
      }
      assert.deepEqual(page.consoleLines.filter((l) => l.startsWith('pageerror')), []);
      await page.close();
    });
  }
});

describe('content security policy', () => {
  // Each attempt runs in the page; the policy must refuse it with a violation.
  const ATTEMPTS = [
    ['a remote script', () => { const e = document.createElement('script'); e.src = 'https://example.com/x.js'; document.head.append(e); }],
    ['an inline script', () => { const e = document.createElement('script'); e.textContent = 'window.ran = 1'; document.head.append(e); }],
    ['a remote style sheet', () => { const e = document.createElement('link'); e.rel = 'stylesheet'; e.href = 'https://example.com/x.css'; document.head.append(e); }],
    ['an inline style element', () => { const e = document.createElement('style'); e.textContent = 'body{display:none}'; document.head.append(e); }],
    ['a remote fetch', () => { fetch('https://example.com/data').catch(() => {}); }],
    ['a remote image', () => { const e = new Image(); e.src = 'https://example.com/x.png'; document.body.append(e); }],
  ];

  for (const file of ['shell.html', 'bar.html', 'index.html']) {
    test(`${file}: only the page's own origin is allowed`, async () => {
      const page = await openPage(suite.browser, `${suite.origin}/${file}`, { reducedMotion: 'reduce' });
      await page.evaluate(() => {
        window.violations = [];
        document.addEventListener('securitypolicyviolation', (e) => window.violations.push(e.violatedDirective));
      });
      for (const [name, attempt] of ATTEMPTS) {
        const before = await page.evaluate(() => window.violations.length);
        await page.evaluate(attempt);
        await page.waitForFunction((n) => window.violations.length > n, before, { timeout: 5000 })
          .catch(() => assert.fail(`${file}: ${name} was not refused`));
      }
      assert.equal(await page.evaluate(() => window.ran), undefined);
      assert.notEqual(await page.evaluate(() => getComputedStyle(document.body).display), 'none');
      await page.close();
    });
  }
});
