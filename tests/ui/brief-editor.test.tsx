import { fireEvent, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import type { VideoBrief } from '../../service/brief';
import { useDraftStore } from '../../state/draft-store';
import { useSessionStore } from '../../state/session-store';
import { taskQueryKey } from '../../state/task-query';
import { BriefEditor } from '../../ui/brief-editor';
import { BriefSummary } from '../../ui/brief-summary';
import { cache, renderWithCache, resetStores, sampleBrief, serviceForTest } from './harness';

const service = serviceForTest();

const jsonField = () => screen.getByRole('textbox') as HTMLTextAreaElement;
const saveButton = () => screen.getByRole('button', { name: /保存 Brief|保存中…/ }) as HTMLButtonElement;
const frameButton = () => screen.getByRole('button', { name: /生成首帧 \(扣 0.5 AI 点\)|提交中…/ }) as HTMLButtonElement;
/** Inactive by aria-disabled: the button stays focusable. */
const inactive = (button: HTMLButtonElement) => !button.disabled && button.getAttribute('aria-disabled') === 'true';
const alerts = () => screen.queryAllByRole('alert').map((a) => a.textContent);
/** The text the JSON field is described by: its parse error, when it has one. */
const fieldError = () => {
  const id = jsonField().getAttribute('aria-describedby');
  return id === null ? null : (document.getElementById(id)?.textContent ?? null);
};

function setText(text: string) {
  fireEvent.change(jsonField(), { target: { value: text } });
}

beforeEach(() => {
  resetStores();
  useSessionStore.getState().login('t-1', { aiPoints: 3 });
});

describe('BriefEditor text', () => {
  it('starts from the brief indented by two spaces and re-seeds when another brief is given', () => {
    const brief = sampleBrief();
    const { rerender } = renderWithCache(<BriefEditor brief={brief} taskId="t1" />);
    expect(jsonField().value).toBe(JSON.stringify(brief, null, 2));
    setText('{"edited": true}');
    rerender(<BriefEditor brief={brief} taskId="t1" />);
    expect(jsonField().value).toBe('{"edited": true}');

    const next = sampleBrief({ recommended_hook: '新的钩子' });
    rerender(<BriefEditor brief={next} taskId="t1" />);
    expect(jsonField().value).toBe(JSON.stringify(next, null, 2));
  });

  it.each(['', '{', '{"a": 1,}'])('text %j shows a parse error and makes both buttons inactive', (text) => {
    renderWithCache(<BriefEditor brief={sampleBrief()} taskId="t1" />);
    setText(text);
    expect(fieldError()).toMatch(/^JSON 解析失败: \S/);
    // Tied to the field and read when typing pauses, not an alert on each keystroke.
    expect(alerts()).toEqual([]);
    expect(jsonField().className).toContain('is-invalid');
    expect([inactive(saveButton()), inactive(frameButton())]).toEqual([true, true]);
    // The summary keeps showing the given brief.
    expect(screen.getByText('美妆')).toBeTruthy();

    setText('{"a": 1}');
    expect(fieldError()).toBeNull();
    expect(jsonField().className).not.toContain('is-invalid');
    expect([inactive(saveButton()), inactive(frameButton())]).toEqual([false, false]);
  });

  it.each(['null', 'false', '0', '""'])('text %s makes both buttons inactive without a parse error', async (text) => {
    renderWithCache(<BriefEditor brief={sampleBrief()} taskId="t1" />);
    setText(text);
    expect(alerts()).toEqual([]);
    expect([inactive(saveButton()), inactive(frameButton())]).toEqual([true, true]);
    // Pressing an inactive button sends nothing.
    await userEvent.click(saveButton());
    await userEvent.click(frameButton());
    expect(service.requests).toEqual([]);
  });

  it('keeps a usable editor when the text is an array', () => {
    renderWithCache(<BriefEditor brief={sampleBrief()} taskId="t1" />);
    setText('[1, 2]');
    expect(alerts()).toEqual([]);
    expect(screen.getByText('美妆')).toBeTruthy();
    expect(inactive(frameButton())).toBe(false);
  });
});

describe('BriefEditor actions', () => {
  function seedRecord(brief: VideoBrief) {
    cache().setQueryData(taskQueryKey('t1'), { status: 'brief_done', brief });
  }

  it('asks for the first frame without saving an unchanged text', async () => {
    const brief = sampleBrief();
    seedRecord(brief);
    service.expect('POST', '/api/generate/brief/t1/frame', { delay: 30 });
    service.expect('GET', '/api/me', { json: { aiPoints: 2.5 } });
    renderWithCache(<BriefEditor brief={brief} taskId="t1" />);
    await userEvent.click(frameButton());
    expect(frameButton().textContent).toBe('提交中…');
    expect(inactive(saveButton())).toBe(true);
    expect(saveButton().textContent).toBe('保存 Brief');
    await waitFor(() => expect(useSessionStore.getState().user?.aiPoints).toBe(2.5));
    expect(service.requests.map((r) => `${r.method} ${r.path}`)).toEqual(['POST /api/generate/brief/t1/frame', 'GET /api/me']);
    expect(cache().getQueryData(taskQueryKey('t1'))).toEqual({ status: 'frame_generating', brief });
  });

  it('saves a reordered brief before asking for the first frame, sent as typed', async () => {
    const brief: VideoBrief = { recommended_hook: 'h', product_analysis: { category: 'c' } };
    const reordered = { product_analysis: { category: 'c' }, recommended_hook: 'h' };
    service.expect('PATCH', '/api/generate/brief/t1', { json: {} });
    service.expect('POST', '/api/generate/brief/t1/frame');
    service.expect('GET', '/api/me', { json: { aiPoints: 1 } });
    renderWithCache(<BriefEditor brief={brief} taskId="t1" />);
    setText(JSON.stringify(reordered));
    await userEvent.click(frameButton());
    await waitFor(() => expect(service.count('GET', '/api/me')).toBe(1));
    expect(service.requests.map((r) => `${r.method} ${r.path}`)).toEqual([
      'PATCH /api/generate/brief/t1',
      'POST /api/generate/brief/t1/frame',
      'GET /api/me',
    ]);
    expect(String(service.requests[0].body)).toBe(JSON.stringify({ brief: reordered }));
    expect(JSON.stringify(useDraftStore.getState().brief)).toBe(JSON.stringify(reordered));
  });

  it('ends the first-frame action when the save before it fails', async () => {
    service.expect('PATCH', '/api/generate/brief/t1', { status: 400, json: { message: 'brief 缺少 kling_params' } });
    renderWithCache(<BriefEditor brief={sampleBrief()} taskId="t1" />);
    setText('{"x": 1}');
    await userEvent.click(frameButton());
    expect(await screen.findByText('brief 缺少 kling_params')).toBeTruthy();
    expect(jsonField().value).toBe('{"x": 1}');
    expect([inactive(saveButton()), inactive(frameButton())]).toEqual([false, false]);
    expect(useDraftStore.getState().brief).toBeNull();
  });

  it('saves with the first-frame button enabled meanwhile, and clears the error on success', async () => {
    service.expect('PATCH', '/api/generate/brief/t1', { status: 500, json: { error: '存储失败' } });
    renderWithCache(<BriefEditor brief={sampleBrief()} taskId="t1" />);
    setText('{"y": 2}');
    await userEvent.click(saveButton());
    expect(await screen.findByText('存储失败')).toBeTruthy();

    service.expect('PATCH', '/api/generate/brief/t1', { json: {}, delay: 30 });
    await userEvent.click(saveButton());
    expect(saveButton().textContent).toBe('保存中…');
    expect(inactive(saveButton())).toBe(true);
    // The pressed button keeps the focus while it saves, and after.
    expect(document.activeElement).toBe(saveButton());
    expect(inactive(frameButton())).toBe(false);
    await waitFor(() => expect(useDraftStore.getState().brief).toEqual({ y: 2 }));
    expect(alerts()).toEqual([]);
    expect(saveButton().textContent).toBe('保存 Brief');
    expect(document.activeElement).toBe(saveButton());
  });
});

describe('BriefSummary', () => {
  it('lays out the four cards', () => {
    renderWithCache(<BriefSummary brief={sampleBrief()} />);
    const cards = [...document.querySelectorAll('.info-card')].map((c) => c.textContent);
    expect(cards).toEqual([
      '商品美妆妆前保湿乳, 30ml 管装',
      '达人26 岁 女 · 东亚温柔亲切',
      'Kling 参数kling-omni · pro · 15s声音: 开 (温柔女声)',
      '推荐钩子卡粉? 先别急着换粉底',
    ]);
  });

  it.each([
    ['male', '26 岁 男 · 东亚'],
    ['', '26 岁 男 · 东亚'],
    [undefined, '26 岁 男 · 东亚'],
  ])('shows gender %j as a man', (gender, line) => {
    renderWithCache(
      <BriefSummary brief={sampleBrief({ virtual_creator: { age: 26, gender, ethnicity: '东亚', voice_tone: 'x' } })} />,
    );
    expect(screen.getByText(line)).toBeTruthy();
  });

  it.each([
    ['on', 'uk_man2', '声音: 开 (UK Man)'],
    ['on', 'voice-x', '声音: 开 (voice-x)'],
    ['off', 'uk_man2', '声音: 关 (静音)'],
    ['', '829824295735410756', '声音: 关 (静音)'],
  ])('sound %j with voice %s reads %s', (sound, voice_id, line) => {
    const brief = sampleBrief({ kling_params: { model: 'm', mode: 'std', duration: 1.5, sound, voice_id } });
    renderWithCache(<BriefSummary brief={brief} />);
    expect(screen.getByText(line)).toBeTruthy();
    expect(screen.getByText('m · std · 1.5s')).toBeTruthy();
  });

  it('shows the first 50 UTF-16 units of the identification', () => {
    const identification = '😀'.repeat(20) + 'abcdefghijklmno';
    renderWithCache(<BriefSummary brief={sampleBrief({ product_analysis: { category: 'c', identification } })} />);
    expect(screen.getByText('😀'.repeat(20) + 'abcdefghij')).toBeTruthy();
  });
});
