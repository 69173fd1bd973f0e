import { type VideoBrief, voiceName } from '../state/service';
import { InfoCard } from './patterns';
import { leadingUnits, plainValue } from './text-format';

type Json = Record<string, unknown>;

function section(brief: VideoBrief, name: string): Json {
  const value = (brief as Json)[name];
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Json) : {};
}

/** The essentials of a brief as four cards. */
export function BriefSummary({ brief }: { brief: VideoBrief }) {
  const product = section(brief, 'product_analysis');
  const creator = section(brief, 'virtual_creator');
  const kling = section(brief, 'kling_params');
  const sex = creator.gender === 'female' ? '女' : '男';
  const sound = kling.sound === 'on' ? `声音: 开 (${voiceName(kling.voice_id)})` : '声音: 关 (静音)';

  return (
    <div className="brief-summary">
      <InfoCard label="商品">
        <div className="info-card-value">{plainValue(product.category)}</div>
        <div className="info-card-second one-line">{leadingUnits(plainValue(product.identification), 50)}</div>
      </InfoCard>
      <InfoCard label="达人">
        <div className="info-card-value">{`${plainValue(creator.age)} 岁 ${sex} · ${plainValue(creator.ethnicity)}`}</div>
        <div className="info-card-second one-line">{plainValue(creator.voice_tone)}</div>
      </InfoCard>
      <InfoCard label="Kling 参数">
        <div className="info-card-value">
          {`${plainValue(kling.model)} · ${plainValue(kling.mode)} · ${plainValue(kling.duration)}s`}
        </div>
        <div className="info-card-second">{sound}</div>
      </InfoCard>
      <InfoCard label="推荐钩子">
        <div className="info-card-value hook-value">{plainValue((brief as Json).recommended_hook)}</div>
      </InfoCard>
    </div>
  );
}
