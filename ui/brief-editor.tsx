import { useMemo, useState } from 'react';
import type { VideoBrief } from '../service/brief';
import { errorText } from '../service/client';
import type { TaskId } from '../service/task';
import { useRequestEditedFirstFrame, useSaveBrief } from '../state/actions';
import { useBriefText } from '../state/brief-edit';
import { BriefSummary } from './brief-summary';
import { ErrorLine, PanelHeader, PrimaryButton, SecondaryButton, SectionLabel } from './patterns';

type Parsed = { ok: true; value: unknown } | { ok: false; reason: string };

function parse(text: string): Parsed {
  try {
    return { ok: true, value: JSON.parse(text) as unknown };
  } catch (failure) {
    return { ok: false, reason: failure instanceof Error ? failure.message : String(failure) };
  }
}

/** Null, false, 0 and the empty text parse but cannot be sent as a brief. */
export function isUsableBrief(value: unknown): boolean {
  return value !== null && value !== false && value !== 0 && value !== '';
}

function isBriefObject(value: unknown): value is VideoBrief {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

interface BriefEditorProps {
  brief: VideoBrief;
  taskId: TaskId | null;
}

/** Edits the whole brief as JSON and asks for the first frame. */
export function BriefEditor({ brief, taskId }: BriefEditorProps) {
  const save = useSaveBrief();
  const firstFrame = useRequestEditedFirstFrame();
  const [text, setText] = useBriefText(brief, taskId);
  const [actionError, setActionError] = useState<string | null>(null);
  const saving = save.isPending;
  const requesting = firstFrame.isPending;
  const outcome = {
    onSuccess: () => setActionError(null),
    onError: (failure: unknown) => setActionError(errorText(failure)),
  };

  const parsed = useMemo(() => parse(text), [text]);
  const usable = parsed.ok && isUsableBrief(parsed.value) && taskId != null;
  const summaryBrief = parsed.ok && isBriefObject(parsed.value) ? parsed.value : brief;

  function saveBrief() {
    if (!parsed.ok || !usable || taskId == null) return;
    save.mutate({ taskId, brief: parsed.value as VideoBrief }, outcome);
  }

  function requestFirstFrame() {
    if (!parsed.ok || !usable || taskId == null) return;
    firstFrame.mutate({ taskId, edited: parsed.value as VideoBrief, given: brief }, outcome);
  }

  return (
    <div className="brief-editor">
      <PanelHeader
        title="编辑 Video Brief"
        subtitle={'LLM 出的草稿. 直接改 JSON, 改完点 "生成首帧" 扣 0.5 AI 点.'}
      />
      <BriefSummary brief={summaryBrief} />
      <div className="brief-text-section">
        <SectionLabel htmlFor="brief-json">完整 Brief (JSON, 直接编辑)</SectionLabel>
        <textarea
          id="brief-json"
          className={parsed.ok ? 'brief-json' : 'brief-json is-invalid'}
          spellCheck={false}
          aria-invalid={!parsed.ok}
          value={text}
          onChange={(e) => setText(e.target.value)}
        />
        {!parsed.ok && <ErrorLine className="parse-error">JSON 解析失败: {parsed.reason}</ErrorLine>}
        {actionError !== null && <ErrorLine>{actionError}</ErrorLine>}
      </div>
      <div className="brief-actions">
        <SecondaryButton className="brief-save" disabled={!usable || saving || requesting} onClick={() => saveBrief()}>
          {saving ? '保存中…' : '保存 Brief'}
        </SecondaryButton>
        <PrimaryButton className="brief-frame" disabled={!usable || requesting} onClick={() => requestFirstFrame()}>
          {requesting ? '提交中…' : '🎨 生成首帧 (扣 0.5 AI 点)'}
        </PrimaryButton>
      </div>
    </div>
  );
}
