import { MarketOptions } from '../service/brief';
import { errorText } from '../service/client';
import { useCreateBrief } from '../state/actions';
import { useDraftStore } from '../state/draft-store';
import { ErrorBox, PrimaryButton, SectionLabel, TextField } from './patterns';
import { ProductImagePicker } from './product-image-picker';

export const VALUE_PROP_LIMIT = 200;
export const VALUE_PROP_MINIMUM = 5;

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

  const running = createBrief.isPending;
  const canRequest = productImageUrl !== '' && valueProp.trim().length >= VALUE_PROP_MINIMUM && !running;

  function requestBrief() {
    if (!canRequest) return;
    createBrief.mutate({ product_image_url: productImageUrl, value_prop: valueProp, duration, market });
  }

  return (
    <aside className="creation-panel">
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
          value={valueProp}
          onChange={(e) => setValueProp(e.target.value)}
        />
        <div className="counter">
          {valueProp.length} / {VALUE_PROP_LIMIT}
        </div>
      </section>

      <section>
        <SectionLabel>目标市场</SectionLabel>
        <div className="market-row">
          {MarketOptions.map((option) => (
            <button
              key={option.value}
              type="button"
              className="market-button"
              aria-pressed={option.value === market}
              onClick={() => setMarket(option.value)}
            >
              <span className="market-flag">{option.flag}</span>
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
        <PrimaryButton className="brief-request-button" disabled={!canRequest} onClick={() => requestBrief()}>
          {running ? '🤖 AI 生成中…' : '生成 Brief 草稿'}
        </PrimaryButton>
        <p className="cost-note">
          免费 · LLM 出 VideoBrief (商品分析 + 达人 + 提示词)
          <br />
          后续: 首帧 0.5 点 + 视频 1 点 (共 1.5 点)
        </p>
      </div>
    </aside>
  );
}
