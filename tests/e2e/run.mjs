// Browser end-to-end tests: the built interface in Debian's Chromium against
// the local stand-in service, with the host bridge played by an init script.
// Run with `npm run e2e`. Screenshots of the main views go to test-results/.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { deflateSync } from 'node:zlib';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
// The test command passes its build; on its own this builds just the service.
const buildDir = process.env.TALVORIN_BUILD_DIR ? resolve(process.env.TALVORIN_BUILD_DIR) : join(repo, 'build-ui');
const serviceBinary = join(buildDir, 'tools/devservice/talvorin-devservice');
const shots = join(repo, 'test-results');
const work = mkdtempSync(join(tmpdir(), 'talvorin-e2e-'));
const standIn = readFileSync(join(repo, 'tests/e2e/host-stand-in.js'), 'utf8');
const DEMO = { account: 'demo', password: 'talvorin-demo' };
const STEP_MS = 20_000;
const AXE_SOURCE = readFileSync(join(repo, 'node_modules/axe-core/axe.min.js'), 'utf8');
const WCAG_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'];
// The theme's own default colours fall short of 4.5 : 1 (faint, muted and
// coral text, white on coral, also where a card dims them), so the contrast
// check may fail in the default look. Every audit then runs again with more
// contrast, which changes only those colours: any other contrast fault, and
// any other rule, fails there.

let service; // { process, url }
let staticServer; // http.Server
let pageOrigin;
let context;

function run(command, args, options, timeoutMs) {
  const result = spawnSync(command, args, { cwd: repo, encoding: 'utf8', timeout: timeoutMs, ...options });
  if (result.status !== 0) {
    throw new Error(
      `${command} ${args.join(' ')} failed (${result.status ?? result.signal}):\n${result.stdout}\n${result.stderr}`,
    );
  }
}

function startService() {
  return new Promise((resolveStart, rejectStart) => {
    const child = spawn(
      serviceBinary,
      ['--data-dir', join(work, 'service'), '--port', '0', '--frame-delay-ms', '1500', '--video-delay-ms', '2500'],
      { stdio: ['ignore', 'pipe', 'pipe'] },
    );
    let out = '';
    const timer = setTimeout(() => rejectStart(new Error(`the service did not start:\n${out}`)), 15_000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (match) {
        clearTimeout(timer);
        resolveStart({ process: child, url: match[1] });
      }
    });
    child.stderr.on('data', (chunk) => (out += chunk));
    child.on('exit', (code) => {
      clearTimeout(timer);
      rejectStart(new Error(`the service ended (${code}):\n${out}`));
    });
  });
}

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

function startStatic(root) {
  return new Promise((resolveStart) => {
    const server = createServer((req, res) => {
      const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
      let file = join(root, path);
      if (!file.startsWith(root) || !existsSync(file) || path === '/') file = join(root, 'index.html');
      res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream', 'Cache-Control': 'no-store' });
      res.end(readFileSync(file));
    });
    server.listen(0, '127.0.0.1', () => resolveStart(server));
  });
}

async function control(path, body = {}) {
  const res = await fetch(`${service.url}/_control/${path}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  assert.equal(res.status, 200, `control ${path}: ${await res.text()}`);
}

/** A small PNG: a coral square on white, so the preview is visible in screenshots. */
function productPng() {
  const size = 64;
  const crc = (buf) => {
    let c = ~0;
    for (const b of buf) {
      c ^= b;
      for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
    }
    return ~c >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8;
  header[9] = 2;
  const rows = [];
  for (let y = 0; y < size; y++) {
    const row = [0];
    for (let x = 0; x < size; x++) {
      const inside = x > 12 && x < 52 && y > 12 && y < 52;
      row.push(...(inside ? [0xcc, 0x78, 0x5c] : [255, 255, 255]));
    }
    rows.push(Buffer.from(row));
  }
  const png = Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
  const file = join(work, 'product.png');
  writeFileSync(file, png);
  return file;
}

async function openPage(config = {}) {
  const page = await context.newPage();
  page.setDefaultTimeout(STEP_MS);
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('dialog', (d) => d.dismiss());
  const logs = [];
  page.on('console', (m) => logs.push(m.text()));
  await page.addInitScript(`(${standIn})(${JSON.stringify({ freshSession: true, ...config })})`);
  await page.goto(pageOrigin);
  return { page, errors, logs };
}

async function signIn(page) {
  await page.getByLabel('账号').fill(DEMO.account);
  await page.getByLabel('密码').fill(DEMO.password);
  await page.getByLabel('密码').press('Enter');
  await page.getByRole('button', { name: '✨ 新建' }).waitFor();
}

async function shot(page, name) {
  await page.waitForTimeout(350); // let 150–300 ms transitions settle
  await page.screenshot({ path: join(shots, `${name}.png`) });
}

/** The WCAG 2.1 A/AA violations axe finds on the page as it is now, one line per node. */
async function violations(page) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ content: AXE_SOURCE });
  const found = await page.evaluate(
    (tags) => window.axe.run(document, { runOnly: { type: 'tag', values: tags }, resultTypes: ['violations'] }),
    WCAG_TAGS,
  );
  return found.violations.flatMap((v) =>
    v.nodes.map((n) => {
      const data = n.any.find((c) => c.id === 'color-contrast')?.data;
      return { rule: v.id, target: n.target.join(' '), fg: data?.fgColor, bg: data?.bgColor, ratio: data?.contrastRatio };
    }),
  );
}

const inDefaultLook = (v) => v.rule === 'color-contrast';
const listed = (list) => list.map((v) => `${v.rule} ${v.target} ${v.fg ?? ''}/${v.bg ?? ''} ${v.ratio ?? ''}`).join('\n');

/** Audits the view shown: nothing but the theme's default colours may fail, and with more contrast nothing at all. */
async function audit(page, view) {
  await page.waitForTimeout(350); // let colour transitions settle
  const plain = await violations(page);
  const others = plain.filter((v) => !inDefaultLook(v));
  assert.deepEqual(others, [], `${view}: violations beyond the default colours:\n${listed(others)}`);
  await page.emulateMedia({ contrast: 'more' });
  try {
    await page.waitForTimeout(350);
    const more = await violations(page);
    assert.deepEqual(more, [], `${view}, more contrast:\n${listed(more)}`);
  } finally {
    await page.emulateMedia({ contrast: null });
  }
}

/** What has focus: its tag, id, role and text. */
const focused = (page) =>
  page.evaluate(() => {
    const e = document.activeElement;
    return {
      tag: e?.tagName.toLowerCase(),
      id: e?.id || null,
      role: e?.getAttribute('role') ?? null,
      text: e?.getAttribute('aria-label') ?? e?.textContent?.trim() ?? '',
    };
  });

const said = (page) => page.getByRole('status').textContent();

/** Waits until focus is on the region of the view that its heading (h2) names `text`. */
async function focusOnView(page, text) {
  await page.waitForFunction((t) => {
    const view = document.activeElement;
    const title = view && document.getElementById(view.getAttribute('aria-labelledby') ?? '');
    return view?.tagName === 'SECTION' && title?.tagName === 'H2' && title.textContent === t;
  }, text);
}

async function draftBrief(page, valueProp) {
  await page.getByTestId('image-chooser').setInputFiles(productPng());
  await page.getByText('✅ 已上传 · 点击更换').waitFor();
  await page.getByPlaceholder('例: 眼下卡粉的人, 真的可以试试这个妆前小动作').fill(valueProp);
  await page.getByRole('button', { name: '生成 Brief 草稿' }).click();
  await page.getByText('编辑 Video Brief').waitFor();
}

const hostCalls = (page, command) =>
  page.evaluate((c) => window.__hostCalls.filter((call) => call.command === c).map((call) => call.args), command);

before(
  async () => {
    mkdirSync(shots, { recursive: true });
    if (!existsSync(serviceBinary)) {
      run('cmake', ['-S', repo, '-B', buildDir, '-G', 'Ninja'], {}, 300_000);
      run('cmake', ['--build', buildDir, '--target', 'talvorin-devservice', '-j2'], {}, 900_000);
    }
    service = await startService();
    const out = join(work, 'ui');
    run(
      'npx',
      ['vite', 'build', '--logLevel', 'warn'],
      { env: { ...process.env, TALVORIN_SERVICE_URL: service.url, TALVORIN_UI_OUT: out } },
      300_000,
    );
    staticServer = await startStatic(out);
    pageOrigin = `http://127.0.0.1:${staticServer.address().port}/`;
    context = await chromium.launchPersistentContext(join(work, 'profile'), {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: [
        '--headless',
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
      viewport: { width: 1280, height: 800 },
      timeout: 60_000,
    });
  },
  { timeout: 1_500_000 },
);

after(async () => {
  await context?.close().catch(() => {});
  await new Promise((r) => (staticServer ? staticServer.close(r) : r()));
  if (service) {
    service.process.kill('SIGTERM');
    await new Promise((r) => {
      const t = setTimeout(() => {
        service.process.kill('SIGKILL');
        r();
      }, 5000);
      service.process.on('exit', () => {
        clearTimeout(t);
        r();
      });
    });
  }
  rmSync(work, { recursive: true, force: true });
});

describe('Talvorin in the browser', { concurrency: false }, () => {
  test('one video from sign-in to download', { timeout: 180_000 }, async () => {
    const { page, errors, logs } = await openPage();
    await page.getByLabel('账号').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'sign-in-account');
    await shot(page, '01-sign-in');
    await signIn(page);
    // The token goes to the credential store, under its one name.
    await page.waitForFunction(() => window.__hostCalls.some((c) => c.command === 'plugin:credentials|set'));
    const stored = await hostCalls(page, 'plugin:credentials|set');
    assert.deepEqual(Object.keys(stored[0]), ['token']);
    assert.match(stored[0].token, /\S/);
    await page.getByText('剩余 20.0 AI 点').waitFor();
    await shot(page, '02-home-intro');

    await draftBrief(page, '  眼下卡粉的人, 真的可以试试  ');
    await shot(page, '03-brief-editor');
    // A label is shown in upper case and read as written.
    await page.getByRole('textbox', { name: '完整 Brief (JSON, 直接编辑)', exact: true }).waitFor();
    const shown = await page
      .locator('label[for="brief-json"] .upper-case')
      .evaluate((label) => [getComputedStyle(label, '::before').content, getComputedStyle(label, '::before').textTransform]);
    assert.deepEqual(shown, ['"完整 Brief (JSON, 直接编辑)" / ""', 'uppercase']);

    // Edit the JSON: a new hook shows in the summary and is saved before the frame.
    const json = page.locator('#brief-json');
    const brief = JSON.parse(await json.inputValue());
    brief.recommended_hook = '先别急着换粉底';
    await json.fill(JSON.stringify(brief, null, 2));
    await page.locator('.hook-value', { hasText: '先别急着换粉底' }).waitFor();
    await json.fill('{ not json');
    await page.getByText(/^JSON 解析失败: /).waitFor();
    assert.equal(await page.getByRole('button', { name: '🎨 生成首帧 (扣 0.5 AI 点)' }).getAttribute('aria-disabled'), 'true');
    await json.fill(JSON.stringify(brief, null, 2));

    await page.getByRole('button', { name: '🎨 生成首帧 (扣 0.5 AI 点)' }).click();
    await page.getByRole('heading', { name: 'Seedream 生成首帧中' }).waitFor();
    await shot(page, '04-waiting-frame');
    await page.getByRole('heading', { name: '审核首帧' }).waitFor();
    await page.locator('img[alt="生成的首帧图"]').evaluate((img) => img.decode());
    await shot(page, '05-frame-review');

    await page.getByRole('button', { name: /🔄 重新生成首帧/ }).click();
    await page.getByRole('heading', { name: 'Seedream 生成首帧中' }).waitFor();
    await page.getByRole('heading', { name: '审核首帧' }).waitFor();

    await page.getByRole('button', { name: /✏️ 回到编辑 Brief/ }).click();
    await page.getByText('编辑 Video Brief').waitFor();
    assert.equal(JSON.parse(await json.inputValue()).recommended_hook, '先别急着换粉底');

    await page.getByRole('button', { name: '🎨 生成首帧 (扣 0.5 AI 点)' }).click();
    await page.getByRole('heading', { name: '审核首帧' }).waitFor();
    await page.getByRole('button', { name: /🎬 继续生成视频/ }).click();
    await page.getByRole('heading', { name: 'Kling Omni 生成视频中' }).waitFor();
    await shot(page, '06-waiting-video');
    await page.getByText('✅ 视频生成完成').waitFor();
    await page.waitForFunction(() => {
      const v = document.querySelector('video');
      return v && !v.paused && v.currentTime > 0;
    });
    await page.getByText('剩余 17.5 AI 点').waitFor();
    await shot(page, '07-result');

    // The finished video is kept on this machine by itself, once, and then plays from there.
    await page.getByRole('button', { name: '📂 在文件夹中显示' }).waitFor();
    const keeps = await hostCalls(page, 'plugin:library|keep');
    assert.equal(keeps.length, 1);
    assert.match(keeps[0].url, /^https?:\/\/\w.+/);
    assert.equal(keeps[0].sellingPoint, '  眼下卡粉的人, 真的可以试试  ');
    // The video that is playing goes on from the link it started with.
    const playing = await page.locator('video').getAttribute('src');
    assert.notEqual(playing, keeps[0].url);
    await page.getByRole('button', { name: '📂 在文件夹中显示' }).click();
    await page.waitForFunction(() => window.__hostCalls.some((c) => c.command === 'plugin:library|reveal'));

    await page.getByRole('button', { name: '在浏览器中打开下载链接' }).click();
    await page.waitForFunction(() => window.__hostCalls.some((c) => c.command === 'plugin:shell|open'));
    const opened = await hostCalls(page, 'plugin:shell|open');
    assert.match(opened[0].path, /^https?:\/\/\w.+/);

    // The gallery lists the work, marked kept, and reopens it.
    await page.getByRole('button', { name: '🎬 我的作品' }).click();
    await page.getByText('1 个已完成 · 点击查看 / 下载').waitFor();
    await page.locator('.work-card', { hasText: '已保存到本机' }).waitFor();
    await page.locator('.work-card').first().hover();
    await shot(page, '08-gallery');
    await page.locator('.work-card').first().click();
    await page.getByText('✅ 视频生成完成').waitFor();
    // Reopened, it plays the copy kept on this machine.
    await page.waitForFunction((kept) => document.querySelector('video')?.getAttribute('src') === kept, keeps[0].url);
    assert.deepEqual(errors, []);
    // The store kept the token, so the session outlives this run.
    assert.deepEqual(
      logs.filter((l) => l.startsWith('The credential store is unavailable')),
      [],
    );
    await page.close();
  });

  test('every main view passes the accessibility audit, also with more contrast', { timeout: 240_000 }, async () => {
    // Long enough to audit the waiting views before they end.
    await control('faults', { frame_delay_ms: 6000, video_delay_ms: 6000 });
    try {
      const { page, errors } = await openPage();
      await page.getByLabel('账号').waitFor();
      await audit(page, 'sign-in');
      await signIn(page);
      await audit(page, 'home');
      await draftBrief(page, '一抹就服帖');
      await audit(page, 'brief editor');
      const json = page.locator('#brief-json');
      const text = await json.inputValue();
      await json.fill('{ not json');
      await page.getByText(/^JSON 解析失败: /).waitFor();
      await audit(page, 'brief editor with a parse error');
      await json.fill(text);

      await page.getByRole('button', { name: '🎨 生成首帧 (扣 0.5 AI 点)' }).click();
      await focusOnView(page, 'Seedream 生成首帧中');
      const hourglass = page.locator('.centered-message-glyph.pulse');
      assert.equal(await hourglass.evaluate((e) => getComputedStyle(e).animationName), 'pulse');
      await page.emulateMedia({ reducedMotion: 'reduce' });
      assert.equal(await hourglass.evaluate((e) => getComputedStyle(e).animationName), 'none');
      await page.emulateMedia({ reducedMotion: null });
      await audit(page, 'waiting for the frame');
      await focusOnView(page, '审核首帧');
      await audit(page, 'frame review');
      await page.getByRole('button', { name: /🎬 继续生成视频/ }).click();
      await focusOnView(page, 'Kling Omni 生成视频中');
      await audit(page, 'waiting for the video');
      await focusOnView(page, '✅ 视频生成完成');
      await audit(page, 'result');

      // A second work whose caption takes two lines, finished by the service.
      await page.getByRole('button', { name: '✨ 新建' }).click();
      await page.getByLabel('一句卖点 (≥ 5 字)').fill('出门前三十秒, 一抹就服帖不卡粉的妆前乳');
      const [answer] = await Promise.all([
        page.waitForResponse((r) => r.url().endsWith('/api/generate/brief') && r.request().method() === 'POST'),
        page.getByRole('button', { name: '生成 Brief 草稿' }).click(),
      ]);
      await control(`tasks/${(await answer.json()).task_id}`, { status: 'done' });
      await page.getByRole('button', { name: '🎬 我的作品' }).click();
      await focusOnView(page, '我的作品');
      // Each card is named by what it shows, its local copy's mark last.
      await page.getByRole('button', { name: /^国内 · 15s 一抹就服帖 \S+ \S+ 已保存到本机$/ }).waitFor();
      await page.getByRole('button', { name: /^国内 · 15s 出门前三十秒.* 已保存到本机$/ }).waitFor();
      await audit(page, 'gallery');

      // Every picture starts at its card's top edge, whatever the caption's length.
      const cards = await page.locator('.work-card').evaluateAll((all) =>
        all.map((card) => ({
          gap:
            card.querySelector('.work-picture').getBoundingClientRect().top - card.getBoundingClientRect().top - card.clientTop,
          row: card.getBoundingClientRect().top,
          caption: card.querySelector('.work-caption').getBoundingClientRect().height,
        })),
      );
      const rows = new Set(cards.map((c) => c.row));
      assert.ok(
        [...rows].some((top) => new Set(cards.filter((c) => c.row === top).map((c) => c.caption)).size > 1),
        'a row holds captions of one and of two lines',
      );
      assert.deepEqual(
        cards.map((c) => c.gap),
        cards.map(() => 0),
      );
      assert.deepEqual(errors, []);
      await page.close();
    } finally {
      await control('reset');
    }
  });

  test('by keyboard from sign-in to the first frame, focus following each view', { timeout: 120_000 }, async () => {
    const { page, errors } = await openPage();
    await page.getByLabel('账号').waitFor();
    const keys = page.keyboard;
    assert.equal((await focused(page)).id, 'sign-in-account');
    await keys.type(DEMO.account);
    await keys.press('Tab');
    await keys.press('Tab');
    // Not yet possible, yet found, and it says what is missing.
    assert.deepEqual(await focused(page), { tag: 'button', id: null, role: null, text: '登录' });
    const submit = page.getByRole('button', { name: '登录' });
    assert.equal(await submit.getAttribute('aria-disabled'), 'true');
    assert.equal(await page.locator(`#${await submit.getAttribute('aria-describedby')}`).textContent(), '请填写密码');
    await keys.press('Enter');
    await keys.press('Shift+Tab');
    assert.equal((await focused(page)).id, 'sign-in-password');
    await keys.type(DEMO.password);
    await keys.press('Tab');
    await keys.press('Enter');

    await focusOnView(page, '新建视频');
    await keys.press('Tab');
    assert.equal((await focused(page)).role, 'button');
    // Synthetic keys carry no user activation here, so the browser opens no
    // chooser for them: what Enter does is seen as the click on the file input.
    const chooser = page.getByTestId('image-chooser');
    await chooser.evaluate((input) =>
      input.addEventListener('click', () => (window.__chooserClicks = (window.__chooserClicks ?? 0) + 1)),
    );
    await keys.press('Enter');
    assert.equal(await page.evaluate(() => window.__chooserClicks), 1);
    await chooser.setInputFiles(productPng());
    await page.getByText('✅ 已上传 · 点击更换').waitFor();
    assert.equal(await said(page), '产品图已上传: product.png');
    // The picker changed its form under the focus and kept it.
    assert.equal((await focused(page)).role, 'button');

    await keys.press('Tab');
    assert.equal((await focused(page)).id, 'value-prop');
    await keys.type('一抹就服帖的妆前乳');
    await keys.press('Tab');
    assert.deepEqual(await focused(page), { tag: 'button', id: null, role: 'radio', text: '🇨🇳国内中文' });
    await keys.press('ArrowRight');
    assert.deepEqual(await focused(page), { tag: 'button', id: null, role: 'radio', text: '🇺🇸海外英文' });
    assert.equal(await page.getByRole('radio', { name: '海外英文' }).getAttribute('aria-checked'), 'true');
    await keys.press('Tab');
    assert.equal((await focused(page)).text, '生成 Brief 草稿');
    await keys.press('Enter');

    await focusOnView(page, '编辑 Video Brief');
    await keys.press('Tab');
    assert.equal((await focused(page)).id, 'brief-json');
    await keys.press('Tab');
    assert.equal((await focused(page)).text, '保存 Brief');
    await keys.press('Tab');
    assert.equal((await focused(page)).text, '🎨 生成首帧 (扣 0.5 AI 点)');
    await keys.press('Enter');
    await focusOnView(page, 'Seedream 生成首帧中');
    assert.equal(await said(page), 'Seedream 生成首帧中, ~30-60 秒');
    await focusOnView(page, '审核首帧');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a failed first frame shows the failure', { timeout: 90_000 }, async () => {
    await control('faults', { fail_frame: 'Seedream: 图片无法识别' });
    try {
      const { page } = await openPage();
      await signIn(page);
      await draftBrief(page, '一抹就服帖的妆前乳');
      await page.getByRole('button', { name: '🎨 生成首帧 (扣 0.5 AI 点)' }).click();
      await page.getByRole('heading', { name: '任务失败' }).waitFor();
      await page.getByText('Seedream: 图片无法识别').waitFor();
      await focusOnView(page, '任务失败');
      await audit(page, 'failure');
      await shot(page, '09-failure');
      await page.close();
    } finally {
      await control('reset');
    }
  });

  test('a 401 in the middle signs out; signing in again continues', { timeout: 90_000 }, async () => {
    const { page } = await openPage();
    await signIn(page);
    await draftBrief(page, '通勤路上也能补妆');
    const json = page.locator('#brief-json');
    const text = await json.inputValue();
    await control('revoke', { account: DEMO.account });
    await page.getByRole('button', { name: '保存 Brief' }).click();
    await page.getByLabel('账号').waitFor();
    assert.equal(await page.locator('.view-switcher').count(), 0);
    await signIn(page);
    await page.getByText('编辑 Video Brief').waitFor();
    assert.equal(await json.inputValue(), text);
    await page.close();
  });

  test('going offline and back', { timeout: 90_000 }, async () => {
    const { page } = await openPage();
    await signIn(page);
    await draftBrief(page, '离线也不丢的草稿');
    await context.setOffline(true);
    const save = page.getByRole('button', { name: /保存 Brief|保存中…/ });
    await save.click();
    await page.waitForTimeout(1500);
    assert.equal(await save.textContent(), '保存中…');
    await page.getByRole('button', { name: '🎬 我的作品' }).click();
    await page.getByText('⏳ 加载作品中…').waitFor();
    await context.setOffline(false);
    await page.getByText(/个已完成|还没有完成的作品/).waitFor();
    await page.getByRole('button', { name: '✨ 新建' }).click();
    await page.getByRole('button', { name: '保存 Brief' }).waitFor();
    await page.close();
  });

  test('the update notice offers, downloads and restarts', { timeout: 60_000 }, async () => {
    const { page, logs } = await openPage({
      update: {
        version: '0.1.7',
        body: '修复了首帧下载在部分系统上无法打开的问题, 并优化了上传速度与稳定性。本次更新还包含若干界面细节调整',
      },
      chunkDelayMs: 500,
    });
    await page.locator('.update-card').getByText('新版本可用').waitFor();
    await audit(page, 'update offer');
    await shot(page, '10-update-offer');
    await page.getByRole('button', { name: '立即更新' }).click();
    await page.getByText('下载更新中… 50%').waitFor();
    const bar = page.getByRole('progressbar', { name: /^下载更新中… \d+%$/ });
    assert.match(await bar.getAttribute('aria-valuenow'), /^(50|75|100)$/);
    await shot(page, '11-update-progress');
    await page.locator('.update-card').getByText('更新已下载').waitFor();
    await audit(page, 'update ready');
    await shot(page, '12-update-ready');
    await page.getByRole('button', { name: '立即重启' }).click();
    await page.waitForFunction(() => window.__hostCalls.some((c) => c.command === 'plugin:process|restart'));
    const install = await hostCalls(page, 'plugin:updater|download_and_install');
    assert.equal(install[0].rid, 41);
    assert.deepEqual(
      logs.filter((l) => l.startsWith('[updater]')),
      [],
    );
    await page.close();
  });

  test('a batch: 5 selling points × 2 markets on one image, drafted for free with one action', { timeout: 120_000 }, async () => {
    await control('reset');
    const { page, errors } = await openPage();
    await signIn(page);
    await page.getByRole('button', { name: '📋 批量' }).click();
    await page.getByRole('heading', { name: '批量生成' }).waitFor();
    await page.getByLabel('产品图 (可多选)', { exact: true }).setInputFiles(productPng());
    await page
      .getByLabel('卖点, 每行一个')
      .fill(['杯壁双层隔热, 握着不烫手', '一手就能拧开', '装进包里也不漏', '办公室午后一杯刚刚好', '冬天捂手正合适'].join('\n'));
    await page.getByRole('checkbox', { name: '海外' }).check();
    await page.getByRole('button', { name: '添加到表格' }).click();
    await page.getByText('共 10 行 · 已生成 0 行').waitFor();
    await audit(page, 'batch board');
    await page.getByRole('button', { name: '全部生成 Brief 草稿' }).click();
    await page.getByText('共 10 行 · 已生成 10 行').waitFor();
    await shot(page, '20-batch-drafted');
    const calls = await (await fetch(`${service.url}/_control/calls`)).json();
    assert.deepEqual(
      {
        upload: calls.upload,
        createBrief: calls.createBrief,
        requestFirstFrame: calls.requestFirstFrame,
        requestVideo: calls.requestVideo,
      },
      { upload: 1, createBrief: 10, requestFirstFrame: 0, requestVideo: 0 },
    );
    assert.equal(await page.getByRole('cell', { name: '✅ 草稿已生成' }).count(), 10);
    await audit(page, 'batch board, drafted');

    // Three ticked rows, one confirmation showing the sum, exactly three paid requests.
    for (const point of ['一手就能拧开', '装进包里也不漏', '冬天捂手正合适']) {
      await page.getByRole('checkbox', { name: new RegExp(`^选中: ${point} \\(国内, `) }).check();
    }
    await page.getByRole('button', { name: '为选中的 3 行生成首帧' }).click();
    const dialog = page.getByRole('dialog', { name: '为选中的 3 行生成首帧' });
    await dialog.getByText('每行 0.5 AI 点, 共 3 × 0.5 = 1.5 AI 点').waitFor();
    await shot(page, '21-batch-confirm');
    await audit(page, 'batch board, confirmation');
    await dialog.getByRole('button', { name: '确认生成 (扣 1.5 AI 点)' }).click();
    await page.getByText('已为 3 行请求首帧').waitFor();
    await page
      .getByRole('img', { name: /^首帧: / })
      .nth(2)
      .waitFor();
    await shot(page, '22-batch-frames');
    const paid = await (await fetch(`${service.url}/_control/calls`)).json();
    assert.equal(paid.requestFirstFrame, 3);
    assert.equal(paid.requestVideo, 0);

    // One approved frame: its video alone, one point, exactly once.
    await page.getByRole('checkbox', { name: /^通过首帧: 一手就能拧开 \(国内, / }).check();
    await page.getByRole('button', { name: '为选中的 1 行生成视频' }).click();
    const videoDialog = page.getByRole('dialog', { name: '为选中的 1 行生成视频' });
    await videoDialog.getByText('每行 1 AI 点, 共 1 × 1.0 = 1.0 AI 点').waitFor();
    await videoDialog.getByRole('button', { name: '确认生成 (扣 1 AI 点)' }).click();
    await page.getByText('✅ 视频已生成').waitFor();
    await shot(page, '23-batch-video');
    const withVideo = await (await fetch(`${service.url}/_control/calls`)).json();
    assert.equal(withVideo.requestFirstFrame, 3);
    assert.equal(withVideo.requestVideo, 1);

    // A drafted row opens in the usual workspace.
    await page.getByRole('button', { name: /^打开: 一手就能拧开 \(海外, / }).click();
    await page.getByText('编辑 Video Brief').waitFor();
    await shot(page, '24-batch-row-opened');
    // …and the way back to the board.
    await page.getByRole('button', { name: '← 回到批量' }).click();
    await page.getByRole('heading', { name: '批量生成' }).waitFor();
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a failed update check is only logged', { timeout: 30_000 }, async () => {
    const { page, logs } = await openPage({ checkFails: 'feed unreachable' });
    await page.getByLabel('账号').waitFor();
    await page.waitForFunction(() => window.__hostCalls.some((c) => c.command === 'plugin:updater|check'));
    await page.waitForTimeout(300);
    assert.equal(await page.locator('.update-card').count(), 0);
    assert.deepEqual(
      logs.filter((l) => l.startsWith('[updater]')),
      ['[updater] check failed: feed unreachable'],
    );
    await page.close();
  });
});
