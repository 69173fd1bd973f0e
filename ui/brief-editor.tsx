import { useEffect, useMemo, useRef, useState } from 'react';
import { useRequestEditedFirstFrame, useSaveBrief } from '../state/actions';
import { useBriefText } from '../state/brief-edit';
import { errorText, type TaskId, type VideoBrief } from '../state/service';
import { BriefSummary } from './brief-summary';
import { announce } from './live-region';
import { ErrorLine, PanelHeader, PrimaryButton, SecondaryButton, SectionLabel } from './patterns';
import { useViewFocus } from './view-focus';

/** How long typing must pause before a parse error is read out. */
export const PARSE_ERROR_PAUSE_MS = 1000;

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
  const parseError = parsed.ok ? null : `JSON 解析失败: ${parsed.reason}`;
  const view = useViewFocus();

  // Read the parse error once typing pauses, not on every keystroke, and not
  // again while it stays the same.
  const lastSaid = useRef<string | null>(null);
  useEffect(() => {
    if (parseError === null) {
      lastSaid.current = null;
      return;
    }
    const timer = setTimeout(() => {
      if (parseError !== lastSaid.current) announce(parseError);
      lastSaid.current = parseError;
    }, PARSE_ERROR_PAUSE_MS);
    return () => clearTimeout(timer);
  }, [text, parseError]);
  const usable = parsed.ok && isUsableBrief(parsed.value) && taskId != null;
  const summaryBrief = parsed.ok && isBriefObject(parsed.value) ? parsed.value : brief;

  // Inactive by aria-disabled, not disabled: the pressed button keeps the focus while its action runs.
  const canSave = usable && !saving && !requesting;
  const canRequest = usable && !requesting;

  function saveBrief() {
    if (!parsed.ok || !canSave || taskId == null) return;
    announce('保存中…');
    save.mutate(
      { taskId, brief: parsed.value as VideoBrief },
      {
        onSuccess: () => {
          outcome.onSuccess();
          announce('Brief 已保存');
        },
        onError: outcome.onError,
      },
    );
  }

  function requestFirstFrame() {
    if (!parsed.ok || !canRequest || taskId == null) return;
    firstFrame.mutate({ taskId, edited: parsed.value as VideoBrief, given: brief }, outcome);
  }

  return (
    <section className="brief-editor" {...view.region}>
      <PanelHeader view={view} title="编辑 Video Brief" subtitle={'LLM 出的草稿. 直接改 JSON, 改完点 "生成首帧" 扣 0.5 AI 点.'} />
      <BriefSummary brief={summaryBrief} />
      <div className="brief-text-section">
        <SectionLabel htmlFor="brief-json">完整 Brief (JSON, 直接编辑)</SectionLabel>
        <textarea
          id="brief-json"
          className={parsed.ok ? 'brief-json' : 'brief-json is-invalid'}
          spellCheck={false}
          aria-invalid={!parsed.ok}
          aria-describedby={parseError !== null ? 'brief-parse-error' : undefined}
          value={text}
          onChange={(e) => setText(e.target.value)}
        />
        {parseError !== null && (
          <ErrorLine id="brief-parse-error" className="parse-error" alert={false}>
            {parseError}
          </ErrorLine>
        )}
        {actionError !== null && <ErrorLine>{actionError}</ErrorLine>}
      </div>
      <div className="brief-actions">
        <SecondaryButton className="brief-save" aria-disabled={!canSave} onClick={() => saveBrief()}>
          {saving ? '保存中…' : '保存 Brief'}
        </SecondaryButton>
        <PrimaryButton className="brief-frame" aria-disabled={!canRequest} onClick={() => requestFirstFrame()}>
          {requesting ? '提交中…' : '🎨 生成首帧 (扣 0.5 AI 点)'}
        </PrimaryButton>
      </div>
    </section>
  );
}
