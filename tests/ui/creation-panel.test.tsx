import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useDraftStore } from '../../state/draft-store';
import { useSessionStore } from '../../state/session-store';
import { CreationPanel } from '../../ui/creation-panel';
import { MAX_IMAGE_BYTES } from '../../state/product-input';
import { renderWithCache, resetStores, sampleBrief, serviceForTest } from './harness';

const service = serviceForTest();

function imageFile(name = 'cup.png', type = 'image/png', size?: number): File {
  const file = new File([new Uint8Array([137, 80, 78, 71])], name, { type });
  if (size !== undefined) Object.defineProperty(file, 'size', { value: size });
  return file;
}

const chooser = () => screen.getByTestId('image-chooser') as HTMLInputElement;
const requestButton = () => screen.getByRole('button', { name: /生成 Brief 草稿|AI 生成中/ });
/** An inactive action stays focusable: it is marked, never disabled. */
const activity = (button: HTMLElement) =>
  (button as HTMLButtonElement).disabled ? 'disabled' : button.getAttribute('aria-disabled') === 'true' ? 'inactive' : 'active';
const valueField = () => screen.getByPlaceholderText('例: 眼下卡粉的人, 真的可以试试这个妆前小动作') as HTMLTextAreaElement;

beforeEach(() => {
  resetStores();
  useSessionStore.getState().login('t-1', { aiPoints: 3, nickname: 'lin' });
});

describe('value proposition', () => {
  it('counts UTF-16 code units in the counter and stops at 200', async () => {
    renderWithCache(<CreationPanel />);
    expect(valueField().maxLength).toBe(200);
    await userEvent.type(valueField(), '😀a');
    expect(screen.getByText('3 / 200')).toBeTruthy();
    expect(useDraftStore.getState().valueProp).toBe('😀a');

    await userEvent.clear(valueField());
    await userEvent.type(valueField(), 'x'.repeat(205));
    expect(useDraftStore.getState().valueProp).toBe('x'.repeat(200));
    expect(screen.getByText('200 / 200')).toBeTruthy();
  });

  it.each([
    ['no uploaded image', '', 'abcdefg', false],
    ['four characters', 'k-1', 'abcd', false],
    ['five spaces', 'k-1', '     ', false],
    ['five characters inside spaces', 'k-1', '  abcde  ', true],
    ['three emoji (six UTF-16 units)', 'k-1', '😀😀😀', true],
    ['two emoji and a space (five units with it, four without)', 'k-1', '😀😀 ', false],
  ])('with %s the brief request is enabled: %s', (_name, key, text, enabled) => {
    useDraftStore.getState().setProductImage(key, key ? 'data:image/png;base64,AA==' : '', key ? 'cup.png' : '');
    useDraftStore.getState().setValueProp(text);
    renderWithCache(<CreationPanel />);
    expect(activity(requestButton())).toBe(enabled ? 'active' : 'inactive');
  });
});

describe('brief request', () => {
  beforeEach(() => {
    useDraftStore.getState().setProductImage('k-1', 'data:image/png;base64,AA==', 'cup.png');
    useDraftStore.getState().setValueProp('  abcde  ');
  });

  it('sends the selling point untrimmed and fills the draft and the balance', async () => {
    const brief = sampleBrief();
    service.expect('POST', '/api/generate/brief', { json: { task_id: 't9', brief, meta: { balance: 2.5 } }, delay: 30 });
    renderWithCache(<CreationPanel />);
    await userEvent.click(screen.getByRole('radio', { name: '海外英文' }));
    await userEvent.click(requestButton());
    expect(requestButton().textContent).toBe('🤖 AI 生成中…');
    expect(activity(requestButton())).toBe('inactive');
    // The pressed button is the same node while it runs: the focus stays on it.
    expect(document.activeElement).toBe(requestButton());
    await waitFor(() => expect(useDraftStore.getState().taskId).toBe('t9'));

    const sent = JSON.parse(String(service.requests[0].body));
    expect(sent).toEqual({ product_image_url: 'k-1', value_prop: '  abcde  ', duration: 15, market: 'overseas' });
    expect(useDraftStore.getState().brief).toEqual(brief);
    expect(useSessionStore.getState().user).toEqual({ aiPoints: 2.5, nickname: 'lin' });
    expect(requestButton().textContent).toBe('生成 Brief 草稿');
    expect(activity(requestButton())).toBe('active');
  });

  it('shows a failure in the error box and keeps the draft', async () => {
    service.expect('POST', '/api/generate/brief', { status: 422, json: { message: '卖点太短' } });
    renderWithCache(<CreationPanel />);
    await userEvent.click(requestButton());
    expect((await screen.findByRole('alert')).textContent).toBe('卖点太短');
    expect(useDraftStore.getState().taskId).toBeNull();
    expect(activity(requestButton())).toBe('active');

    service.expect('POST', '/api/generate/brief', { json: { task_id: 3, brief: sampleBrief(), meta: { balance: 3 } } });
    await userEvent.click(requestButton());
    await waitFor(() => expect(useDraftStore.getState().taskId).toBe(3));
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('product image picker', () => {
  it('takes a file of exactly 10 MiB and refuses one byte more with the alert', async () => {
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    renderWithCache(<CreationPanel />);

    await userEvent.upload(chooser(), imageFile('big.png', 'image/png', MAX_IMAGE_BYTES + 1));
    expect(alert).toHaveBeenCalledWith('图片超过 10MB, 请压缩后再传');
    expect(useDraftStore.getState().productImagePreview).toBe('');
    expect(service.requests).toHaveLength(0);

    service.expect('POST', '/api/upload/image', { json: { key: 'k-big' } });
    await userEvent.upload(chooser(), imageFile('exact.png', 'image/png', MAX_IMAGE_BYTES));
    await waitFor(() => expect(useDraftStore.getState().productImageUrl).toBe('k-big'));
    expect(alert).toHaveBeenCalledTimes(1);
  });

  it('previews, uploads, and clears the chooser so the same file uploads twice', async () => {
    renderWithCache(<CreationPanel />);
    const file = imageFile();
    service.expect('POST', '/api/upload/image', { json: { key: 'k-a' }, delay: 30 });
    await userEvent.upload(chooser(), file);
    expect(chooser().value).toBe('');
    expect(await screen.findByText('⏳ 上传中…')).toBeTruthy();
    const draft = useDraftStore.getState();
    expect([draft.productImageUrl, draft.productImageName]).toEqual(['', 'cup.png']);
    expect(draft.productImagePreview).toMatch(/^data:image\/png;base64,/);
    expect(await screen.findByText('✅ 已上传 · 点击更换')).toBeTruthy();
    expect(useDraftStore.getState().productImageUrl).toBe('k-a');
    expect((screen.getByAltText('预览') as HTMLImageElement).src).toBe(draft.productImagePreview);

    service.expect('POST', '/api/upload/image', { json: { key: 'k-b' } });
    await userEvent.upload(chooser(), file);
    await waitFor(() => expect(useDraftStore.getState().productImageUrl).toBe('k-b'));
    expect(service.count('POST', '/api/upload/image')).toBe(2);
    const part = (service.requests[1].body as FormData).get('file') as File;
    expect(part.name).toBe('cup.png');
  });

  it('shows a failed upload and keeps the brief request disabled', async () => {
    useDraftStore.getState().setValueProp('abcdefg');
    renderWithCache(<CreationPanel />);
    service.expect('POST', '/api/upload/image', { status: 413, json: { error: '文件过大' } });
    await userEvent.upload(chooser(), imageFile());
    expect(await screen.findByText('上传失败, 点击重传')).toBeTruthy();
    expect(screen.getByText('重传')).toBeTruthy();
    expect(screen.getByRole('alert').textContent).toBe('文件过大');
    expect(activity(requestButton())).toBe('inactive');

    // Another try with a smaller picture takes it.
    service.expect('POST', '/api/upload/image', { json: { key: 'k-retry' } });
    await userEvent.upload(chooser(), imageFile('smaller.png'));
    expect(await screen.findByText('✅ 已上传 · 点击更换')).toBeTruthy();
    expect(useDraftStore.getState().productImageUrl).toBe('k-retry');
    expect(screen.queryByRole('alert')).toBeNull();
    expect(activity(requestButton())).toBe('active');
  });

  it('ignores clicks while an upload runs', async () => {
    const click = vi.spyOn(HTMLInputElement.prototype, 'click').mockImplementation(() => {});
    renderWithCache(<CreationPanel />);
    await userEvent.click(screen.getByText('点击或拖入图片'));
    expect(click).toHaveBeenCalledTimes(1);

    service.expect('POST', '/api/upload/image', { json: { key: 'k-a' }, delay: 40 });
    await userEvent.upload(chooser(), imageFile());
    await screen.findByText('⏳ 上传中…');
    click.mockClear();
    fireEvent.click(screen.getByText('cup.png'));
    expect(click).not.toHaveBeenCalled();

    await screen.findByText('✅ 已上传 · 点击更换');
    fireEvent.click(screen.getByText('cup.png'));
    expect(click).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['a text file', 'notes.txt', 'text/plain', false],
    ['a GIF', 'anim.gif', 'image/gif', true],
  ])('on the empty picker, a drop of %s is taken: %s', async (_name, fileName, type, taken) => {
    renderWithCache(<CreationPanel />);
    if (taken) service.expect('POST', '/api/upload/image', { json: { key: 'k-gif' } });
    fireEvent.drop(screen.getByText('点击或拖入图片'), { dataTransfer: { files: [imageFile(fileName, type)] } });
    if (taken) await waitFor(() => expect(useDraftStore.getState().productImageUrl).toBe('k-gif'));
    else await act(async () => {});
    expect(useDraftStore.getState().productImageName).toBe(taken ? fileName : '');
  });

  it('takes no drops once a preview is shown', async () => {
    useDraftStore.getState().setProductImage('k-1', 'data:image/png;base64,AA==', 'cup.png');
    renderWithCache(<CreationPanel />);
    fireEvent.drop(screen.getByText('cup.png'), { dataTransfer: { files: [imageFile('other.png')] } });
    await act(async () => {});
    expect(useDraftStore.getState().productImageName).toBe('cup.png');
  });
});
