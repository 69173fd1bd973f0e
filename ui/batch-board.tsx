import { useEffect, useId, useRef, useState } from 'react';
import { rowsFromTyping } from '../state/batch-rows';
import {
  addRows,
  BoardFull,
  draftAll,
  approveFrame,
  batchSpent,
  chargePlan,
  followPaid,
  draftVariants,
  keepVariant,
  PAID_STEPS,
  refundRequest,
  removeRow,
  requestPaid,
  rowsToDraft,
  setCap,
  settleUnknown,
  tickRow,
  useBatchStore,
  variantsAllowed,
  type BatchRow,
  type ChargePlan,
  type PaidState,
  type PaidStep,
  type RowStage,
} from '../state/batch-store';
import { refreshUser } from '../state/refresh-user';
import { useSessionStore } from '../state/session-store';
import { PRODUCT_IMAGE_TYPES } from '../state/product-input';
import { importSheet } from '../state/sheet-import';
import { copyText, errorText, type Market, type TaskId } from '../state/service';
import { announce } from './live-region';
import { ErrorLine, PanelHeader, PrimaryButton, SecondaryButton, SectionLabel, TextField } from './patterns';
import { useViewFocus } from './view-focus';

const IMAGE_ACCEPT = PRODUCT_IMAGE_TYPES.join(', ');
const SHEET_ACCEPT = '.csv, .tsv, .txt, text/csv, text/tab-separated-values';
const MARKETS: { market: Market; label: string }[] = [
  { market: 'cn', label: '国内' },
  { market: 'overseas', label: '海外' },
];

const COLUMNS = ['选择', '产品图', '卖点', '市场', '状态', '开场钩子', '达人', '声音', '首帧', '视频', '操作'];

const STAGE_TEXT: Record<RowStage, string> = {
  waiting: '待生成',
  drafting: '生成中…',
  drafted: '✅ 草稿已生成',
  failed: '⚠️ 失败',
  invalid: '✗ 不能发送',
};

/** A labelled chooser of product images, several at once. */
function ImageFiles({ label, onChoose }: { label: string; onChoose: (files: File[]) => void }) {
  const id = useId();
  return (
    <>
      <SectionLabel htmlFor={id}>{label}</SectionLabel>
      <input id={id} type="file" accept={IMAGE_ACCEPT} multiple onChange={(e) => onChoose([...(e.target.files ?? [])])} />
    </>
  );
}

/** Selling points typed one a line, against the chosen images, for one or both markets. */
function TypedRows() {
  const ids = { text: useId(), markets: useId() };
  const [text, setText] = useState('');
  const [images, setImages] = useState<File[]>([]);
  const [markets, setMarkets] = useState<Market[]>(['cn']);
  const [adding, setAdding] = useState(false);
  const [full, setFull] = useState<string | null>(null);
  const ready = text.trim() !== '' && images.length > 0 && markets.length > 0 && !adding;
  const missing = [
    images.length === 0 && '请选择产品图',
    text.trim() === '' && '请填写卖点',
    markets.length === 0 && '请至少选一个市场',
  ].filter(Boolean);

  async function add() {
    if (!ready) return;
    setAdding(true);
    setFull(null);
    try {
      const rows = images.flatMap((image) => rowsFromTyping(text, image.name, markets));
      const added = await addRows(rows, images);
      announce(added > 0 ? `已添加 ${added} 行` : '这些行已经在表格里');
      if (added > 0) setText('');
    } catch (error) {
      if (!(error instanceof BoardFull)) throw error;
      setFull(error.message);
    } finally {
      setAdding(false);
    }
  }

  return (
    <div className="batch-source">
      <ImageFiles label="产品图 (可多选)" onChoose={setImages} />
      <SectionLabel htmlFor={ids.text}>卖点, 每行一个</SectionLabel>
      <TextField
        multiline
        id={ids.text}
        className="batch-points"
        rows={5}
        value={text}
        placeholder={'杯壁双层隔热, 握着不烫手\n一手就能拧开, 通勤路上也方便'}
        onChange={(e) => setText(e.target.value)}
      />
      <fieldset className="batch-markets" aria-labelledby={ids.markets}>
        <SectionLabel id={ids.markets}>市场</SectionLabel>
        {MARKETS.map(({ market, label }) => (
          <label key={market} className="batch-market">
            <input
              type="checkbox"
              checked={markets.includes(market)}
              onChange={(e) =>
                setMarkets((now) =>
                  MARKETS.map((m) => m.market).filter((m) => (m === market ? e.target.checked : now.includes(m))),
                )
              }
            />
            {label}
          </label>
        ))}
      </fieldset>
      <PrimaryButton aria-disabled={!ready} missing={missing.length > 0 ? missing.join(', ') : null} onClick={() => void add()}>
        {adding ? '添加中…' : '添加到表格'}
      </PrimaryButton>
      {full !== null && <ErrorLine>{full}</ErrorLine>}
    </div>
  );
}

/** A sheet saved as CSV or TSV (image file name, selling point, market), with the images it names. */
function SheetRows() {
  const ids = { sheet: useId() };
  const [sheet, setSheet] = useState<File | null>(null);
  const [images, setImages] = useState<File[]>([]);
  const [problems, setProblems] = useState<string[]>([]);
  const [reading, setReading] = useState(false);
  const ready = sheet !== null && !reading;

  async function load() {
    if (sheet === null || reading) return;
    setReading(true);
    try {
      const { added, problems: lines, more, refusal } = await importSheet(sheet, images);
      if (refusal !== null) {
        setProblems([refusal]);
        announce(refusal);
        return;
      }
      setProblems(more > 0 ? [...lines, `另有 ${more} 行有问题, 未一一列出`] : lines);
      const count = lines.length + more;
      announce(`已从表格添加 ${added} 行` + (count > 0 ? `, ${count} 行有问题` : ''));
    } catch (error) {
      setProblems([`无法读取表格 ${sheet.name}: ${error instanceof Error ? error.message : String(error)}`]);
    } finally {
      setReading(false);
    }
  }

  return (
    <div className="batch-source">
      <SectionLabel htmlFor={ids.sheet}>表格 (CSV 或 TSV: 图片文件名, 卖点, 市场)</SectionLabel>
      <input id={ids.sheet} type="file" accept={SHEET_ACCEPT} onChange={(e) => setSheet(e.target.files?.[0] ?? null)} />
      <ImageFiles label="表格里的产品图 (可多选)" onChoose={setImages} />
      <SecondaryButton aria-disabled={!ready} onClick={() => void load()}>
        {reading ? '读取中…' : '导入表格'}
      </SecondaryButton>
      {problems.length > 0 && (
        <ErrorLine className="batch-problems">
          {problems.map((problem) => (
            <span key={problem} className="batch-problem">
              {problem}
            </span>
          ))}
        </ErrorLine>
      )}
    </div>
  );
}

/** Whether the points of a failed step came back, and the request to send when they did not. */
function RefundLine({ row, named }: { row: BatchRow; named: string }) {
  const refund = row.refund;
  if (!refund) return null;
  if (refund.outcome === 'refunded') return <div className="batch-refund">已退还 {refund.points} AI 点</div>;
  if (refund.outcome === 'checking') return <div className="batch-refund">正在核对退款…</div>;
  async function copy() {
    try {
      await copyText(refundRequest(row));
      announce('退款申请已复制');
    } catch (error) {
      announce(`未能复制: ${error instanceof Error ? error.message : String(error)}`);
    }
  }
  return (
    <div className="batch-refund batch-refund-missing">
      <span>可能未退还 {refund.points} AI 点</span>
      <SecondaryButton aria-label={`复制退款申请: ${named}`} onClick={() => void copy()}>
        复制退款申请
      </SecondaryButton>
    </div>
  );
}

/** What the board's paid steps cost so far, what came back, and what the cap leaves. */
function Ledger({ rows, cap }: { rows: readonly BatchRow[]; cap: number | null }) {
  const sum = (outcome: string) =>
    rows.flatMap((row) => row.charges).reduce((total, charge) => total + (charge.outcome === outcome ? charge.points : 0), 0);
  const charged = sum('charged');
  const left = cap === null ? null : Math.max(0, cap - batchSpent(rows));
  if (charged === 0 && left === null) return null;
  const missing = sum('not-refunded');
  return (
    <p className="batch-ledger">
      本批已扣 {charged} AI 点 · 已退还 {sum('refunded')} AI 点{missing > 0 && ` · 可能未退还 ${missing} AI 点`}
      {left !== null && ` · 上限内还可花 ${left} AI 点`}
    </p>
  );
}

/** A paid step of the row: on its way, done (earlier results replaced), failed, or unknown until the seller looks. */
function PaidCell({ row, step, named }: { row: BatchRow; step: PaidStep; named: string }) {
  const state = row[step];
  const { name } = PAID_STEPS[step];
  const latest = state.history.at(-1);
  const approveId = useId();
  switch (state.stage) {
    case 'sending':
    case 'generating':
      return <>⏳ {name}生成中</>;
    case 'unknown':
      return (
        <div className="batch-unknown">
          <strong>状态未知, 请核对</strong>
          <div className="batch-row-problem">{state.seen ?? state.message ?? '正在向服务端查询…'}</div>
          <SecondaryButton
            aria-label={`已核对${name}: ${named}`}
            onClick={() => void settleUnknown(row.id, step).catch(() => {})}
          >
            已核对
          </SecondaryButton>
        </div>
      );
    case 'failed':
      return (
        <>
          ⚠️ {name}失败<div className="batch-row-problem">{state.message}</div>
          {row.refund?.step === step && <RefundLine row={row} named={named} />}
        </>
      );
    default:
      if (latest === undefined) return null;
      if (step === 'video') return <>✅ 视频已生成</>;
      return (
        <div className="batch-frame">
          <img src={latest} alt={`首帧: ${named}`} />
          {state.history.length > 1 && <div className="batch-replaced">已替换 {state.history.length - 1} 张</div>}
          {row.video.stage === 'none' && (
            <span className="batch-approve">
              <input
                id={approveId}
                type="checkbox"
                checked={row.frameApproved}
                onChange={(e) => approveFrame(row.id, e.target.checked)}
              />
              <label htmlFor={approveId}>
                <span aria-hidden="true">通过</span>
                <span className="visually-hidden">通过首帧: {named}</span>
              </label>
            </span>
          )}
        </div>
      );
  }
}

/** The row's own draft beside its variants, each by hook, creator and voice; one is kept. */
function Variants({ row, named, asked }: { row: BatchRow; named: string; asked: boolean }) {
  // Just asked for, they take the place of the button that asked, and its keyboard.
  const group = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (asked) group.current?.querySelector('button')?.focus();
  }, [asked]);
  const own = row.digest && row.taskId !== null ? [{ taskId: row.taskId, digest: row.digest, own: true }] : [];
  const choices = [...own, ...row.variants.map((variant) => ({ ...variant, own: false }))];
  return (
    <tr className="batch-variants-row">
      <td colSpan={COLUMNS.length}>
        <div ref={group} role="group" aria-label={`开场对比: ${named}`} className="batch-variants">
          {choices.map((choice, index) => (
            <div key={String(choice.taskId)} className="batch-variant">
              <div className="batch-variant-label">{choice.own ? '现在的' : `开场 ${index}`}</div>
              <div className="batch-variant-hook">{choice.digest.hook}</div>
              <div>{choice.digest.creator}</div>
              <div>{choice.digest.voice}</div>
              <SecondaryButton
                aria-label={`留下${choice.own ? '现在的' : `开场 ${index}`}: ${named}`}
                onClick={() => keepVariant(row.id, choice.taskId)}
              >
                留下这个
              </SecondaryButton>
            </div>
          ))}
        </div>
      </td>
    </tr>
  );
}

function RowLine({ row, onOpen }: { row: BatchRow; onOpen: (taskId: TaskId) => void }) {
  const taskId = row.taskId;
  const market = row.market === 'cn' ? '国内' : '海外';
  // Each row's controls are told apart by what the row is, for screen readers.
  // Its check box is named by a label element beside it: a screen reader that
  // finds no such label (one around the box does not count) takes a nearby
  // cell's text instead of the box's own name.
  const tickId = useId();
  const named = `${row.sellingPoint} (${market}, ${row.imageName})`;
  const [varying, setVarying] = useState(false);
  const [asked, setAsked] = useState(false);

  async function vary() {
    if (varying) return;
    setVarying(true);
    try {
      const count = await draftVariants(row.id);
      setAsked(true);
      announce(`已生成 ${count} 个开场, 请留下一个`);
    } catch (error) {
      announce(`开场生成失败: ${errorText(error)}`);
    } finally {
      setVarying(false);
    }
  }

  return (
    <>
      <tr className={`batch-row batch-row-${row.stage}`}>
        <td>
          <input
            id={tickId}
            type="checkbox"
            checked={row.ticked}
            disabled={row.stage !== 'drafted'}
            onChange={(e) => tickRow(row.id, e.target.checked)}
          />
          <label htmlFor={tickId} className="visually-hidden">
            选中: {named}
          </label>
        </td>
        <td>{row.imageName}</td>
        <td className="batch-point">{row.sellingPoint}</td>
        <td className="batch-nowrap">{market}</td>
        <td className="batch-stage">
          {STAGE_TEXT[row.stage]}
          {row.problem !== null && <div className="batch-row-problem">{row.problem}</div>}
        </td>
        <td className="batch-hook">{row.digest?.hook ?? ''}</td>
        <td>{row.digest?.creator ?? ''}</td>
        <td>{row.digest?.voice ?? ''}</td>
        <td className="batch-frame-cell">
          <PaidCell row={row} step="frame" named={named} />
        </td>
        <td className="batch-nowrap">
          <PaidCell row={row} step="video" named={named} />
        </td>
        <td className="batch-row-actions">
          {taskId !== null && (
            <SecondaryButton aria-label={`打开: ${named}`} onClick={() => onOpen(taskId)}>
              打开
            </SecondaryButton>
          )}
          {variantsAllowed(row) && row.variants.length === 0 && (
            <SecondaryButton aria-label={`3 个开场: ${named}`} aria-disabled={varying} onClick={() => void vary()}>
              {varying ? '生成中…' : '3 个开场'}
            </SecondaryButton>
          )}
          <SecondaryButton
            aria-label={`删除: ${named}`}
            aria-disabled={row.stage === 'drafting'}
            onClick={() => row.stage !== 'drafting' && removeRow(row.id)}
          >
            删除
          </SecondaryButton>
        </td>
      </tr>
      {row.variants.length > 0 && <Variants row={row} named={named} asked={asked} />}
    </>
  );
}

/** The one confirmation before a paid step: count, price, sum and the balance after. */
function Confirmation({ plan: planned, onClose }: { plan: ChargePlan; onClose: () => void }) {
  const titleId = useId();
  const detailIds = { sum: useId(), balance: useId() };
  const charging = useBatchStore((s) => s.charging);
  // Once confirmed, the dialog shows what was sent until it closes, not the
  // plan of rows now on their way, which has nothing left to send.
  const [sent, setSent] = useState<ChargePlan | null>(null);
  const plan = sent ?? planned;
  const { name } = PAID_STEPS[plan.step];
  // Keyboard and screen-reader users land on it; Escape leaves it.
  const region = useRef<HTMLDivElement>(null);
  useEffect(() => region.current?.focus(), []);

  async function confirm() {
    if (plan.refusal !== null || charging || sent !== null) return;
    setSent(plan);
    const count = await requestPaid(plan);
    onClose();
    announce(useBatchStore.getState().saveRefusal ?? `已为 ${plan.rows.length} 行请求${name}`);
    if (count > 0) await Promise.all([refreshUser(), followPaid()]);
  }

  return (
    <div
      ref={region}
      className="batch-confirm"
      role="dialog"
      aria-modal="false"
      aria-labelledby={titleId}
      // What it costs, said as the dialog opens; a refusal is said as an alert.
      aria-describedby={plan.balanceAfter !== null ? `${detailIds.sum} ${detailIds.balance}` : detailIds.sum}
      tabIndex={-1}
      onKeyDown={(e) => e.key === 'Escape' && onClose()}
    >
      <h3 id={titleId} className="batch-confirm-title">
        为选中的 {plan.rows.length} 行生成{name}
      </h3>
      <p id={detailIds.sum}>
        每行 {plan.price} AI 点, 共 {plan.sum}
      </p>
      {plan.balanceAfter !== null && <p id={detailIds.balance}>生成后余额: {plan.balanceAfter.toFixed(1)} AI 点</p>}
      {plan.refusal !== null && <ErrorLine>{plan.refusal}</ErrorLine>}
      <div className="batch-confirm-buttons">
        <SecondaryButton onClick={onClose}>取消</SecondaryButton>
        <PrimaryButton aria-disabled={plan.refusal !== null || charging} missing={plan.refusal} onClick={() => void confirm()}>
          {charging ? '提交中…' : `确认生成 (扣 ${plan.total} AI 点)`}
        </PrimaryButton>
      </div>
    </div>
  );
}

/** The seller's limit on what the whole batch may spend, across its paid actions. */
function CapField() {
  const id = useId();
  const cap = useBatchStore((s) => s.cap);
  return (
    <label className="batch-cap" htmlFor={id}>
      本批最多花
      <input
        id={id}
        // Named without the placeholder that the label's text would take in.
        aria-label="本批最多花 AI 点"
        className="text-field"
        type="number"
        min={0}
        step={0.5}
        value={cap ?? ''}
        placeholder="不限"
        onChange={(e) => setCap(e.target.value === '' ? null : Number(e.target.value))}
      />
      AI 点
    </label>
  );
}

// An unknown step is followed too: what the service says of it may still change.
const awaited = (state: PaidState) => state.stage === 'generating' || state.stage === 'unknown';

/**
 * Follows the rows with a paid step on its way or unknown, or a refund still
 * to see, every 3 seconds while the board is shown.
 */
function useFollowPaid(): void {
  const waiting = useBatchStore((s) =>
    s.rows.some((row) => awaited(row.frame) || awaited(row.video) || row.refund?.outcome === 'checking'),
  );
  // What changed while the board was not shown.
  useEffect(() => void followPaid(), []);
  useEffect(() => {
    if (!waiting) return;
    const timer = setInterval(() => void followPaid(), 3000);
    return () => clearInterval(timer);
  }, [waiting]);
}

/**
 * Says each milestone of the board's runs in the status region, wherever the
 * seller is in the window: mount it once, beside the views.
 */
export function useBatchMilestones(): void {
  const milestone = useBatchStore((s) => s.milestone);
  useEffect(() => {
    if (milestone) announce(milestone.text);
  }, [milestone]);
}

/**
 * Many selling points, products and markets at once: every row's brief is
 * drafted for free with one action; a drafted row opens in the usual task
 * workspace. First frames cost points: only ticked rows, after one
 * confirmation.
 */
export function BatchBoard({ onOpen }: { onOpen: (taskId: TaskId) => void }) {
  const rows = useBatchStore((s) => s.rows);
  const drafting = useBatchStore((s) => s.drafting);
  const cap = useBatchStore((s) => s.cap);
  const saveRefusal = useBatchStore((s) => s.saveRefusal);
  const balance = useSessionStore((s) => (typeof s.user?.aiPoints === 'number' ? s.user.aiPoints : null));
  const [confirming, setConfirming] = useState<PaidStep | null>(null);
  // Closing the confirmation puts the keyboard back on the button that opened it.
  const openers = useRef<Partial<Record<PaidStep, HTMLButtonElement | null>>>({});
  function closeConfirmation(step: PaidStep) {
    setConfirming(null);
    openers.current[step]?.focus();
  }
  const view = useViewFocus();
  useFollowPaid();
  // The plans are checked against the balance: a fresh one when the board opens.
  useEffect(() => void refreshUser(), []);
  const plans = {
    frame: chargePlan('frame', rows, balance, cap),
    video: chargePlan('video', rows, balance, cap),
  };
  const toDraft = rowsToDraft(rows).length;
  const drafted = rows.filter((row) => row.stage === 'drafted').length;

  async function draft() {
    if (drafting || toDraft === 0) return;
    await draftAll();
  }

  return (
    <section className="batch-board" {...view.region}>
      <PanelHeader view={view} title="批量生成" subtitle="每一行的 Brief 草稿免费生成; 首帧和视频要扣 AI 点, 只给你选中的行" />
      <div className="batch-sources">
        <TypedRows />
        <SheetRows />
      </div>
      <div className="batch-actions">
        <PrimaryButton
          aria-disabled={drafting || toDraft === 0}
          missing={!drafting && toDraft === 0 ? '没有待生成的行' : null}
          onClick={() => void draft()}
        >
          {drafting ? `生成中… ${drafted} / ${rows.length}` : '全部生成 Brief 草稿'}
        </PrimaryButton>
        {(['frame', 'video'] as const).map((step) => (
          <SecondaryButton
            key={step}
            ref={(button) => {
              openers.current[step] = button;
            }}
            aria-disabled={plans[step].rows.length === 0}
            onClick={() => plans[step].rows.length > 0 && setConfirming(step)}
          >
            为选中的 {plans[step].rows.length} 行生成{PAID_STEPS[step].name}
          </SecondaryButton>
        ))}
        <CapField />
        <span className="batch-count">
          共 {rows.length} 行 · 已生成 {drafted} 行
        </span>
      </div>
      {saveRefusal !== null && <ErrorLine className="batch-save-refusal">{saveRefusal}</ErrorLine>}
      <Ledger rows={rows} cap={cap} />
      {confirming !== null && <Confirmation plan={plans[confirming]} onClose={() => closeConfirmation(confirming)} />}
      {rows.length === 0 ? (
        <p className="batch-empty">还没有行: 在上面输入卖点或导入表格</p>
      ) : (
        <div className="batch-table-wrap">
          <table className="batch-table">
            <caption className="visually-hidden">批量任务, 每行一个产品图、卖点和市场</caption>
            <thead>
              <tr>
                {COLUMNS.map((column) => (
                  <th key={column} scope="col">
                    {column}
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {rows.map((row) => (
                <RowLine key={row.id} row={row} onOpen={onOpen} />
              ))}
            </tbody>
          </table>
        </div>
      )}
    </section>
  );
}
