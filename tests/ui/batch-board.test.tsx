// The batch board as the seller uses it: rows typed or imported, checked and
// shown in a table, drafted with one action, opened in the task workspace.
import { act, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { rowsFromTyping } from '../../state/batch-rows';
import { addRows, BATCH_NOTICE, draftAll, keepBatchBoard, useBatchStore } from '../../state/batch-store';
import { useSessionStore } from '../../state/session-store';
import { AppRoot } from '../../ui/app-root';
import { BatchBoard, useBatchMilestones } from '../../ui/batch-board';
import { LiveRegion } from '../../ui/live-region';
import { bridgeStandIn as bridge } from './bridge-stand-in';
import { renderWithCache, resetStores, sampleBrief, serviceForTest } from './harness';

vi.mock('../../host/page/bridge', async () => (await import('./bridge-stand-in')).bridgeStandIn);

const service = serviceForTest();
const png = (name: string) => new File([new Uint8Array([137, 80, 78, 71, name.length])], name, { type: 'image/png' });

let stop: () => void = () => {};
beforeEach(() => {
  resetStores();
  useSessionStore.getState().login('t-1', { aiPoints: 3, id: 7 });
  stop = keepBatchBoard(useSessionStore);
});
afterEach(() => stop());

/** What the root mounts beside the views: the board's milestones said in the status region. */
function Milestones() {
  useBatchMilestones();
  return null;
}

function renderBoard(onOpen = vi.fn()) {
  // The board asks for the balance as it opens.
  service.expect('GET', '/api/me', { json: { aiPoints: 3, id: 7 } });
  renderWithCache(
    <>
      <BatchBoard onOpen={onOpen} />
      <Milestones />
      <LiveRegion />
    </>,
  );
  return onOpen;
}

const table = () => screen.getByRole('table');
const bodyRows = () => within(table()).getAllByRole('row').slice(1);
/** The text of each cell after the tick box. */
const cellsOf = (row: HTMLElement) =>
  within(row)
    .getAllByRole('cell')
    .slice(1)
    .map((cell) => cell.textContent);

describe('the batch board', () => {
  it('takes typed selling points for both markets, drafts them all with one action and opens one', async () => {
    const onOpen = renderBoard();
    expect(screen.getByText('还没有行: 在上面输入卖点或导入表格')).toBeTruthy();
    await userEvent.upload(screen.getByLabelText('产品图 (可多选)'), png('cup.png'));
    await userEvent.type(screen.getByLabelText('卖点, 每行一个'), '杯壁双层隔热{Enter}握着不烫手{Enter}短');
    await userEvent.click(screen.getByRole('checkbox', { name: '海外' }));
    await userEvent.click(screen.getByRole('button', { name: '添加到表格' }));
    await waitFor(() => expect(bodyRows()).toHaveLength(6));
    expect(
      within(table())
        .getAllByRole('columnheader')
        .map((h) => h.textContent),
    ).toEqual(['选择', '产品图', '卖点', '市场', '状态', '开场钩子', '达人', '声音', '首帧', '视频', '操作']);
    expect(cellsOf(bodyRows()[4]).slice(0, 4)).toEqual(['cup.png', '短', '国内', '✗ 不能发送卖点至少 5 字, 现在 1 字']);
    expect(screen.getByRole('status').textContent).toBe('已添加 6 行');

    service.expect('POST', '/api/upload/image', { json: { key: 'img/cup' } });
    for (let i = 1; i <= 4; i += 1) {
      service.expect('POST', '/api/generate/brief', {
        json: { task_id: `t${i}`, brief: sampleBrief({ recommended_hook: `钩子 ${i}` }) },
      });
    }
    await userEvent.click(screen.getByRole('button', { name: '全部生成 Brief 草稿' }));
    await screen.findByText('4 个 Brief 草稿已生成');
    expect(bodyRows().map((row) => cellsOf(row)[3])).toEqual([
      '✅ 草稿已生成',
      '✅ 草稿已生成',
      '✅ 草稿已生成',
      '✅ 草稿已生成',
      '✗ 不能发送卖点至少 5 字, 现在 1 字',
      '✗ 不能发送卖点至少 5 字, 现在 1 字',
    ]);
    expect(cellsOf(bodyRows()[0]).slice(4, 7)).toEqual(['钩子 1', '26 岁 女 东亚', '温柔女声']);
    // Nothing left to draft: the action says so rather than sending anything.
    expect(screen.getByRole('button', { name: '全部生成 Brief 草稿' }).getAttribute('aria-disabled')).toBe('true');

    const row = useBatchStore.getState().rows.find((r) => r.sellingPoint === '握着不烫手' && r.market === 'overseas');
    expect(row?.taskId).toMatch(/^t[1-4]$/);
    await userEvent.click(screen.getByRole('button', { name: '打开: 握着不烫手 (海外, cup.png)' }));
    expect(onOpen).toHaveBeenCalledWith(row?.taskId);
  });

  it('imports a GB18030 sheet with the images it names, and names the lines it could not read', async () => {
    renderBoard();
    // "图片,卖点,市场" / "cup.png,"双层,隔热杯",国内" / "mug.png,只有两列"  in GB18030.
    const gb = (hex: string) => Uint8Array.from(hex.split(' ').map((b) => parseInt(b, 16)));
    const sheet = new File(
      [
        gb('cd bc c6 ac 2c c2 f4 b5 e3 2c ca d0 b3 a1 0a'),
        new TextEncoder().encode('cup.png,"'),
        gb('cb ab b2 e3 2c b8 f4 c8 c8 b1 ad'),
        new TextEncoder().encode('",'),
        gb('b9 fa c4 da 0a'),
        new TextEncoder().encode('mug.png,'),
        gb('d6 bb d3 d0 c1 bd c1 d0 0a'),
      ],
      'rows.csv',
      { type: 'text/csv' },
    );
    await userEvent.upload(screen.getByLabelText('表格 (CSV 或 TSV: 图片文件名, 卖点, 市场)'), sheet);
    await userEvent.upload(screen.getByLabelText('表格里的产品图 (可多选)'), [png('cup.png')]);
    await userEvent.click(screen.getByRole('button', { name: '导入表格' }));
    await waitFor(() => expect(bodyRows()).toHaveLength(1));
    expect(cellsOf(bodyRows()[0]).slice(0, 4)).toEqual(['cup.png', '双层,隔热杯', '国内', '待生成']);
    // The line is named once, by the reader.
    expect(screen.getByText('第 3 行: 应有 3 列 (图片路径, 卖点, 市场), 这一行有 2 列')).toBeTruthy();
    expect(screen.getByRole('status').textContent).toBe('已从表格添加 1 行, 1 行有问题');
  });

  it('shows the first 20 problems of a sheet and counts the rest', async () => {
    renderBoard();
    const lines = ['cup.png,杯壁双层隔热,cn', ...Array.from({ length: 25 }, (_, i) => `bad${i}.png,只有两列`)];
    const sheet = new File([lines.join('\n')], 'rows.csv', { type: 'text/csv' });
    await userEvent.upload(screen.getByLabelText('表格 (CSV 或 TSV: 图片文件名, 卖点, 市场)'), sheet);
    await userEvent.upload(screen.getByLabelText('表格里的产品图 (可多选)'), [png('cup.png')]);
    await userEvent.click(screen.getByRole('button', { name: '导入表格' }));
    await waitFor(() => expect(bodyRows()).toHaveLength(1));
    const problems = [...document.querySelectorAll('.batch-problem')].map((line) => line.textContent);
    expect(problems).toHaveLength(21);
    expect(problems[0]).toBe('第 2 行: 应有 3 列 (图片路径, 卖点, 市场), 这一行有 2 列');
    expect(problems[19]).toMatch(/^第 21 行: /);
    expect(problems[20]).toBe('另有 5 行有问题, 未一一列出');
    expect(screen.getByRole('status').textContent).toBe('已从表格添加 1 行, 25 行有问题');
  });

  it('charges only the ticked rows, after one confirmation that shows the sum, and refuses one over the balance', async () => {
    renderBoard();
    await userEvent.upload(screen.getByLabelText('产品图 (可多选)'), png('cup.png'));
    await userEvent.type(
      screen.getByLabelText('卖点, 每行一个'),
      '杯壁双层隔热{Enter}握着不烫手{Enter}一手就能拧开{Enter}装进包里不漏',
    );
    await userEvent.click(screen.getByRole('button', { name: '添加到表格' }));
    await waitFor(() => expect(bodyRows()).toHaveLength(4));
    service.expect('POST', '/api/upload/image', { json: { key: 'img/cup' } });
    for (let i = 1; i <= 4; i += 1)
      service.expect('POST', '/api/generate/brief', { json: { task_id: `t${i}`, brief: sampleBrief() } });
    await userEvent.click(screen.getByRole('button', { name: '全部生成 Brief 草稿' }));
    await screen.findByText('4 个 Brief 草稿已生成');

    for (const point of ['杯壁双层隔热', '握着不烫手', '一手就能拧开']) {
      await userEvent.click(screen.getByRole('checkbox', { name: `选中: ${point} (国内, cup.png)` }));
    }
    await userEvent.click(screen.getByRole('button', { name: '为选中的 3 行生成首帧' }));
    expect(document.activeElement).toBe(screen.getByRole('dialog', { name: '为选中的 3 行生成首帧' }));
    // Escape leaves it, sending nothing; the button opens it again.
    await userEvent.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole('button', { name: '为选中的 3 行生成首帧' }));
    await userEvent.click(screen.getByRole('button', { name: '为选中的 3 行生成首帧' }));
    const dialog = screen.getByRole('dialog', { name: '为选中的 3 行生成首帧' });
    expect(within(dialog).getByText('每行 0.5 AI 点, 共 3 × 0.5 = 1.5 AI 点')).toBeTruthy();
    expect(within(dialog).getByText('生成后余额: 1.5 AI 点')).toBeTruthy();

    const ticked = useBatchStore.getState().rows.filter((row) => row.ticked);
    for (const row of ticked) service.expect('POST', `/api/generate/brief/${row.taskId}/frame`);
    service.expect('GET', '/api/me', { json: { aiPoints: 1.5, id: 7 } });
    for (const row of ticked) service.expect('GET', `/api/tasks/${row.taskId}`, { json: { status: 'frame_generating' } });
    await userEvent.click(within(dialog).getByRole('button', { name: '确认生成 (扣 1.5 AI 点)' }));
    await screen.findByText('已为 3 行请求首帧');
    expect(document.activeElement).toBe(screen.getByRole('button', { name: '为选中的 0 行生成首帧' }));
    // The dialog kept what was sent until it closed: no refusal of the rows now on their way was said.
    expect(bridge.announceInWindow.mock.calls.map(([text]) => text)).not.toContain('没有选中可生成首帧的行');
    // Once as the board opened, once after the charge.
    await waitFor(() => expect(service.count('GET', '/api/me')).toBe(2));
    expect(service.requests.filter((r) => r.path.endsWith('/frame'))).toHaveLength(3);
    expect(screen.getAllByText('⏳ 首帧生成中')).toHaveLength(3);
    // Followed at once, then every 3 seconds while a frame is on its way.
    await waitFor(() =>
      expect(service.requests.filter((r) => r.method === 'GET' && r.path.startsWith('/api/tasks/'))).toHaveLength(3),
    );

    // The last row alone with too little left: refused, and nothing is sent.
    for (const row of ticked)
      await userEvent.click(screen.getByRole('checkbox', { name: `选中: ${row.sellingPoint} (国内, cup.png)` }));
    await userEvent.click(screen.getByRole('checkbox', { name: '选中: 装进包里不漏 (国内, cup.png)' }));
    act(() => useSessionStore.getState().updateUser({ aiPoints: 0.4 }));
    await userEvent.click(screen.getByRole('button', { name: '为选中的 1 行生成首帧' }));
    const refused = screen.getByRole('dialog', { name: '为选中的 1 行生成首帧' });
    expect(within(refused).getByRole('alert').textContent).toBe('余额不足: 需要 0.5 AI 点, 只剩 0.4 AI 点');
    // No balance below zero is shown for it.
    expect(within(refused).queryByText(/生成后余额/)).toBeNull();
    const confirm = within(refused).getByRole('button', { name: '确认生成 (扣 0.5 AI 点)' });
    expect(confirm.getAttribute('aria-disabled')).toBe('true');
    await userEvent.click(confirm);
    expect(service.requests.filter((r) => r.path.endsWith('/frame'))).toHaveLength(3);
    await userEvent.click(within(refused).getByRole('button', { name: '取消' }));

    // A cap for the whole batch counts the 1.5 already spent.
    act(() => useSessionStore.getState().updateUser({ aiPoints: 20 }));
    await userEvent.type(screen.getByRole('spinbutton', { name: /本批最多花/ }), '1.5');
    expect(screen.getByText('本批已扣 1.5 AI 点 · 已退还 0 AI 点 · 上限内还可花 0 AI 点')).toBeTruthy();
    await userEvent.click(screen.getByRole('button', { name: '为选中的 1 行生成首帧' }));
    const capped = screen.getByRole('dialog', { name: '为选中的 1 行生成首帧' });
    expect(within(capped).getByRole('alert').textContent).toBe('超过本批上限 1.5 AI 点: 已花 1.5, 这次要 0.5');
    await userEvent.click(within(capped).getByRole('button', { name: '确认生成 (扣 0.5 AI 点)' }));
    expect(service.requests.filter((r) => r.path.endsWith('/frame'))).toHaveLength(3);
  });

  it('sends no paid step while the board cannot be stored, and says so on the board', async () => {
    renderBoard();
    await userEvent.upload(screen.getByLabelText('产品图 (可多选)'), png('cup.png'));
    await userEvent.type(screen.getByLabelText('卖点, 每行一个'), '杯壁双层隔热');
    await userEvent.click(screen.getByRole('button', { name: '添加到表格' }));
    await waitFor(() => expect(bodyRows()).toHaveLength(1));
    service.expect('POST', '/api/upload/image', { json: { key: 'img/cup' } });
    service.expect('POST', '/api/generate/brief', { json: { task_id: 't1', brief: sampleBrief() } });
    await userEvent.click(screen.getByRole('button', { name: '全部生成 Brief 草稿' }));
    await screen.findByText('1 个 Brief 草稿已生成');
    await userEvent.click(screen.getByRole('checkbox', { name: '选中: 杯壁双层隔热 (国内, cup.png)' }));
    await userEvent.click(screen.getByRole('button', { name: '为选中的 1 行生成首帧' }));
    const dialog = screen.getByRole('dialog', { name: '为选中的 1 行生成首帧' });
    const full = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
    });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    try {
      // Nothing is sent: the mock service fails on any request it was not told of.
      await userEvent.click(within(dialog).getByRole('button', { name: '确认生成 (扣 0.5 AI 点)' }));
      await screen.findByText('批量表无法保存, 请删去一些行', { selector: '.batch-save-refusal' });
    } finally {
      full.mockRestore();
      warn.mockRestore();
    }
    expect(service.requests.filter((r) => r.path.endsWith('/frame'))).toHaveLength(0);
    expect(screen.getByRole('button', { name: '为选中的 1 行生成首帧' })).toBeTruthy();
  });

  it('an activated notice of the board opens the board', async () => {
    service.expect('GET', '/api/me', { json: { aiPoints: 3, id: 7 } });
    renderWithCache(<AppRoot />);
    await waitFor(() => expect(bridge.listenForNoticeActivation).toHaveBeenCalled());
    const open = bridge.listenForNoticeActivation.mock.calls.at(-1)?.[0] ?? (() => {});
    service.expect('GET', '/api/me', { json: { aiPoints: 3, id: 7 } });
    act(() => open(BATCH_NOTICE));
    expect(await screen.findByRole('heading', { name: '批量生成' })).toBeTruthy();
  });

  it('flags a failed frame whose points did not come back and copies the refund request', async () => {
    renderBoard();
    await userEvent.upload(screen.getByLabelText('产品图 (可多选)'), png('cup.png'));
    await userEvent.type(screen.getByLabelText('卖点, 每行一个'), '杯壁双层隔热');
    await userEvent.click(screen.getByRole('button', { name: '添加到表格' }));
    service.expect('POST', '/api/upload/image', { json: { key: 'img/cup' } });
    service.expect('POST', '/api/generate/brief', { json: { task_id: 't1', brief: sampleBrief() } });
    await userEvent.click(await screen.findByRole('button', { name: '全部生成 Brief 草稿' }));
    await screen.findByText('1 个 Brief 草稿已生成');
    await userEvent.click(screen.getByRole('checkbox', { name: '选中: 杯壁双层隔热 (国内, cup.png)' }));
    await userEvent.click(screen.getByRole('button', { name: '为选中的 1 行生成首帧' }));
    service.expect('POST', '/api/generate/brief/t1/frame');
    service.expect('GET', '/api/me', { json: { aiPoints: 2.5, id: 7 } });
    const failed = { json: { status: 'failed', errorMessage: '模型繁忙', aiPointsUsed: 0.5 } };
    service.expect('GET', '/api/tasks/t1', failed);
    await userEvent.click(screen.getByRole('button', { name: '确认生成 (扣 0.5 AI 点)' }));
    await screen.findByText('正在核对退款…');
    // Two more looks, 3 seconds apart, and the points have not come back.
    service.expect('GET', '/api/tasks/t1', failed);
    service.expect('GET', '/api/tasks/t1', failed);
    await screen.findByText('可能未退还 0.5 AI 点', {}, { timeout: 8000 });
    expect(screen.getByText('本批已扣 0.5 AI 点 · 已退还 0 AI 点 · 可能未退还 0.5 AI 点')).toBeTruthy();
    await userEvent.click(screen.getByRole('button', { name: '复制退款申请: 杯壁双层隔热 (国内, cup.png)' }));
    expect(bridge.copyText).toHaveBeenCalledWith(expect.stringContaining('任务 ID: t1'));
    expect(bridge.copyText).toHaveBeenCalledWith(expect.stringContaining('错误信息: 模型繁忙'));
    expect(screen.getByRole('status').textContent).toBe('退款申请已复制');
  }, 15_000);

  it('"3 个开场" shows three more drafts beside the row\'s own and keeps the one chosen', async () => {
    renderBoard();
    await userEvent.upload(screen.getByLabelText('产品图 (可多选)'), png('cup.png'));
    await userEvent.type(screen.getByLabelText('卖点, 每行一个'), '杯壁双层隔热');
    await userEvent.click(screen.getByRole('button', { name: '添加到表格' }));
    // The image is read before the row is added: the button is there, inactive, meanwhile.
    await waitFor(() => expect(bodyRows()).toHaveLength(1));
    service.expect('POST', '/api/upload/image', { json: { key: 'img/cup' } });
    service.expect('POST', '/api/generate/brief', {
      json: { task_id: 't1', brief: sampleBrief({ recommended_hook: '原来的' }) },
    });
    await userEvent.click(await screen.findByRole('button', { name: '全部生成 Brief 草稿' }));
    await screen.findByText('1 个 Brief 草稿已生成');
    for (let i = 1; i <= 3; i += 1) {
      service.expect('POST', '/api/generate/brief', {
        json: { task_id: `v${i}`, brief: sampleBrief({ recommended_hook: `开场钩子 ${i}` }) },
      });
    }
    await userEvent.click(screen.getByRole('button', { name: '3 个开场: 杯壁双层隔热 (国内, cup.png)' }));
    const group = await screen.findByRole('group', { name: '开场对比: 杯壁双层隔热 (国内, cup.png)' });
    expect(
      within(group)
        .getAllByRole('button')
        .map((b) => b.getAttribute('aria-label')),
    ).toEqual([
      '留下现在的: 杯壁双层隔热 (国内, cup.png)',
      '留下开场 1: 杯壁双层隔热 (国内, cup.png)',
      '留下开场 2: 杯壁双层隔热 (国内, cup.png)',
      '留下开场 3: 杯壁双层隔热 (国内, cup.png)',
    ]);
    expect(within(group).getByText('开场钩子 2')).toBeTruthy();
    expect(screen.getByRole('status').textContent).toBe('已生成 3 个开场, 请留下一个');
    // The keyboard goes on from the button that asked, now gone, to the first of them.
    expect(document.activeElement).toBe(screen.getByRole('button', { name: '留下现在的: 杯壁双层隔热 (国内, cup.png)' }));
    await userEvent.click(within(group).getByRole('button', { name: '留下开场 2: 杯壁双层隔热 (国内, cup.png)' }));
    expect(screen.queryByRole('group', { name: /^开场对比/ })).toBeNull();
    expect(cellsOf(bodyRows()[0])[4]).toBe('开场钩子 2');
    expect(useBatchStore.getState().rows[0].taskId).toBe('v2');
  });

  it('says a milestone of the board in the status region while another view is shown', async () => {
    service.expect('GET', '/api/me', { json: { aiPoints: 3, id: 7 } });
    renderWithCache(<AppRoot />);
    await screen.findByRole('button', { name: '✨ 新建' });
    await addRows(rowsFromTyping('杯壁双层隔热\n握着不烫手', 'cup.png', ['cn']), [png('cup.png')]);
    service.expect('POST', '/api/upload/image', { json: { key: 'img/cup' } });
    service.expect('POST', '/api/generate/brief', { json: { task_id: 't1', brief: sampleBrief() } });
    service.expect('POST', '/api/generate/brief', { status: 400, json: { message: '卖点不合适' } });
    await act(() => draftAll(1));
    expect(screen.getByRole('status').textContent).toBe('1 个 Brief 草稿已生成, 1 个失败');
    expect(screen.queryByRole('heading', { name: '批量生成' })).toBeNull();
  });
});
