// The video brief that the service drafts, and the two built-in tables used
// with briefs and brief requests.

/** An object section of the brief: the named members are the ones the client reads. */
type Section<T> = Partial<T> & { [member: string]: unknown };

/**
 * The drafted video brief. The client holds it whole: members it does not
 * read (the prompts among them) are carried untouched, and the document is
 * sent back as the user edited it.
 */
export interface VideoBrief {
  product_analysis?: Section<{ category: string; identification: string }>;
  virtual_creator?: Section<{ age: number; gender: string; ethnicity: string; voice_tone: string }>;
  kling_params?: Section<{ model: string; mode: string; duration: number; sound: string; voice_id: string }>;
  recommended_hook?: string;
  [member: string]: unknown;
}

export interface VoiceOption {
  /** Always text: the numeric ids exceed the exact range of a double. */
  voice_id: string;
  name: string;
  gender: 'female' | 'male';
  language: 'zh' | 'en';
}

export const VoiceCatalogue: readonly VoiceOption[] = [
  { voice_id: '829824295735410756', name: '钓系女友', gender: 'female', language: 'zh' },
  { voice_id: '829826751244537879', name: '温柔女声', gender: 'female', language: 'zh' },
  { voice_id: '829826792415842333', name: '播报男声', gender: 'male', language: 'zh' },
  { voice_id: '829826834144964676', name: '盐系少年', gender: 'male', language: 'zh' },
  { voice_id: '829826884271091753', name: '撒娇女友', gender: 'female', language: 'zh' },
  { voice_id: 'commercial_lady_en_f-v1', name: 'Commercial Lady', gender: 'female', language: 'en' },
  { voice_id: 'reader_en_f-v1', name: 'Reader Female', gender: 'female', language: 'en' },
  { voice_id: 'uk_woman1', name: 'UK Woman', gender: 'female', language: 'en' },
  { voice_id: 'oversea_male1', name: 'Overseas Male', gender: 'male', language: 'en' },
  { voice_id: 'uk_man2', name: 'UK Man', gender: 'male', language: 'en' },
];

/** The voice's name for a brief's voice_id, or the id itself when no voice has it. */
export function voiceName(voiceId: unknown): string {
  const match = VoiceCatalogue.find((voice) => voice.voice_id === voiceId);
  if (match) return match.name;
  return voiceId === undefined || voiceId === null ? '' : String(voiceId);
}

export type Market = 'cn' | 'overseas';

export interface MarketOption {
  value: Market;
  label: string;
  flag: string;
}

/** In the order in which the market buttons show them. */
export const MarketOptions: readonly MarketOption[] = [
  { value: 'cn', label: '国内中文', flag: '🇨🇳' },
  { value: 'overseas', label: '海外英文', flag: '🇺🇸' },
];

export const INITIAL_MARKET: Market = 'cn';
