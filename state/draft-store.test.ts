import { useDraftStore } from './draft-store';

beforeEach(() => {
  useDraftStore.setState(useDraftStore.getInitialState(), true);
});

function fields() {
  const { productImageUrl, productImagePreview, productImageName, valueProp, duration, market, brief, taskId } =
    useDraftStore.getState();
  return { productImageUrl, productImagePreview, productImageName, valueProp, duration, market, brief, taskId };
}

const initial = {
  productImageUrl: '',
  productImagePreview: '',
  productImageName: '',
  valueProp: '',
  duration: 15,
  market: 'cn',
  brief: null,
  taskId: null,
};

describe('draft store', () => {
  it('starts empty, in the domestic market, at 15 seconds', () => {
    expect(fields()).toEqual(initial);
  });

  it.each<[string, () => void, Record<string, unknown>]>([
    [
      'setProductImage sets the three image fields together',
      () => useDraftStore.getState().setProductImage('k1', 'data:image/png;base64,AA', 'a.png'),
      { productImageUrl: 'k1', productImagePreview: 'data:image/png;base64,AA', productImageName: 'a.png' },
    ],
    ['setValueProp keeps spaces as typed', () => useDraftStore.getState().setValueProp('  卖点  '), { valueProp: '  卖点  ' }],
    ['setMarket', () => useDraftStore.getState().setMarket('overseas'), { market: 'overseas' }],
    [
      'setBrief',
      () => useDraftStore.getState().setBrief({ recommended_hook: 'h', extra: [1] }),
      { brief: { recommended_hook: 'h', extra: [1] } },
    ],
    ['setTaskId keeps a numeric id a number', () => useDraftStore.getState().setTaskId(42), { taskId: 42 }],
  ])('%s and nothing else', (_, act, changed) => {
    act();
    expect(fields()).toEqual({ ...initial, ...changed });
  });

  it('choosing another image empties the key at once and keeps the rest of the draft', () => {
    const draft = useDraftStore.getState();
    draft.setProductImage('k1', 'p1', 'a.png');
    draft.setValueProp('abcde');
    draft.setBrief({ recommended_hook: 'h' });
    draft.setTaskId('t1');
    draft.setProductImage('', 'p2', 'b.png');
    expect(fields()).toEqual({
      ...initial,
      productImageUrl: '',
      productImagePreview: 'p2',
      productImageName: 'b.png',
      valueProp: 'abcde',
      brief: { recommended_hook: 'h' },
      taskId: 't1',
    });
  });

  it('opening a work clears the brief and sets the task, leaving the image, text and market', () => {
    const draft = useDraftStore.getState();
    draft.setProductImage('k1', 'p1', 'a.png');
    draft.setMarket('overseas');
    draft.setBrief({ recommended_hook: 'h' });
    draft.setTaskId('t1');
    draft.setBrief(null);
    draft.setTaskId('w9');
    expect(fields()).toEqual({
      ...initial,
      productImageUrl: 'k1',
      productImagePreview: 'p1',
      productImageName: 'a.png',
      market: 'overseas',
      taskId: 'w9',
    });
  });

  it('offers the five setters and no other operation', () => {
    const operations = Object.entries(useDraftStore.getState())
      .filter(([, value]) => typeof value === 'function')
      .map(([name]) => name)
      .sort();
    expect(operations).toEqual(['setBrief', 'setMarket', 'setProductImage', 'setTaskId', 'setValueProp']);
  });
});
