import { type KeyboardEvent } from 'react';
import { errorText, MarketOptions } from '../state/service';
import { useCreateBrief } from '../state/actions';
import { useDraftStore } from '../state/draft-store';
import { VALUE_PROP_LIMIT, VALUE_PROP_MINIMUM, valuePropLength } from '../state/product-input';
import { ErrorBox, PrimaryButton, SectionLabel, TextField } from './patterns';
import { announce } from './live-region';
import { ProductImagePicker } from './product-image-picker';
import { useViewFocus } from './view-focus';

const ARROW_STEPS: Record<string, number> = { ArrowLeft: -1, ArrowUp: -1, ArrowRight: 1, ArrowDown: 1 };

/** What an inactive "生成 Brief 草稿" still needs, for screen readers; none when nothing is missing. */
function missingText(noImage: boolean, shortValueProp: boolean): string | null {
  const missing = [noImage && '请先上传产品图', shortValueProp && '一句卖点至少 5 字'].filter(Boolean);
  return missing.length > 0 ? missing.join(', ') : null;
}

/** The left side of the home view: image, selling point, market, duration and the brief request. */
export function CreationPanel() {
  const productImageUrl = useDraftStore((s) => s.productImageUrl);
  const valueProp = useDraftStore((s) => s.valueProp);
  const market = useDraftStore((s) => s.market);
  const duration = useDraftStore((s) => s.duration);
  const setValueProp = useDraftStore((s) => s.setValueProp);
  const setMarket = useDraftStore((s) => s.setMarket);
  const createBrief = useCreateBrief();
  const error = createBrief.error ? errorText(createBrief.error) : null;
  const view = useViewFocus();

  const running = createBrief.isPending;
  const canRequest = productImageUrl !== '' && valuePropLength(valueProp) >= VALUE_PROP_MINIMUM && !running;
  const tabbableMarket = MarketOptions.some((option) => option.value === market) ? market : MarketOptions[0].value;
  const missing = running ? null : missingText(productImageUrl === '', valuePropLength(valueProp) < VALUE_PROP_MINIMUM);

  // The markets form one radio group: arrows move the choice, Tab leaves the group.
  function onMarketKey(event: KeyboardEvent<HTMLDivElement>) {
    const step = ARROW_STEPS[event.key];
    if (step === undefined) return;
    event.preventDefault();
    const at = MarketOptions.findIndex((option) => option.value === market);
    const next = MarketOptions[(at + step + MarketOptions.length) % MarketOptions.length];
    setMarket(next.value);
    event.currentTarget.querySelector<HTMLElement>(`[data-market="${next.value}"]`)?.focus();
  }

  function requestBrief() {
    if (!canRequest) return;
    announce('AI 生成中…');
    createBrief.mutate({ product_image_url: productImageUrl, value_prop: valueProp, duration, market });
  }

  return (
    <section className="creation-panel" {...view.region}>
      <h2 id={view.titleId} className="visually-hidden">
        新建视频
      </h2>
      <p id={view.leadId} className="visually-hidden">
        上传产品图, 写一句卖点, 选目标市场, 再生成 Brief 草稿
      </p>
      <ProductImagePicker />

      <section>
        <SectionLabel htmlFor="value-prop">一句卖点 (≥ 5 字)</SectionLabel>
        <TextField
          multiline
          id="value-prop"
          className="value-prop-field"
          rows={3}
          maxLength={VALUE_PROP_LIMIT}
          placeholder="例: 眼下卡粉的人, 真的可以试试这个妆前小动作"
          aria-describedby="value-prop-counter"
          value={valueProp}
          onChange={(e) => setValueProp(e.target.value)}
        />
        <div id="value-prop-counter" className="counter">
          {valueProp.length} / {VALUE_PROP_LIMIT}
        </div>
      </section>

      <section>
        <SectionLabel id="market-label">目标市场</SectionLabel>
        <div className="market-row" role="radiogroup" aria-labelledby="market-label" onKeyDown={onMarketKey}>
          {MarketOptions.map((option, index) => (
            <button
              key={option.value}
              type="button"
              role="radio"
              className="market-button"
              data-market={option.value}
              aria-checked={option.value === market}
              aria-posinset={index + 1}
              aria-setsize={MarketOptions.length}
              tabIndex={option.value === tabbableMarket ? 0 : -1}
              onClick={() => setMarket(option.value)}
            >
              <span className="market-flag" aria-hidden="true">
                {option.flag}
              </span>
              <span className="market-label">{option.label}</span>
            </button>
          ))}
        </div>
      </section>

      <section>
        <SectionLabel>视频时长</SectionLabel>
        <div className="duration-card">
          <div className="duration-value">15 秒</div>
          <div className="duration-note">1 AI 点 · Kling Omni 单镜头硬限</div>
        </div>
      </section>

      {error !== null && <ErrorBox>{error}</ErrorBox>}

      <div className="brief-request">
        <PrimaryButton
          className="brief-request-button"
          aria-disabled={!canRequest}
          missing={missing}
          onClick={() => requestBrief()}
        >
          {running ? '🤖 AI 生成中…' : '生成 Brief 草稿'}
        </PrimaryButton>
        <p className="cost-note">
          免费 · LLM 出 VideoBrief (商品分析 + 达人 + 提示词)
          <br />
          后续: 首帧 0.5 点 + 视频 1 点 (共 1.5 点)
        </p>
      </div>
    </section>
  );
}
