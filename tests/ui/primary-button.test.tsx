// The shared buttons: what an action still needs reaches screen
// readers as the button's description, and nothing is left over once it is ready.
import { render, screen } from '@testing-library/react';
import { PrimaryButton, SecondaryButton } from '../../ui/patterns';

describe('PrimaryButton missing', () => {
  it('describes the button with a hidden line of what is missing', () => {
    render(
      <PrimaryButton aria-disabled missing="请填写密码">
        登录
      </PrimaryButton>,
    );
    const button = screen.getByRole('button', { name: '登录', description: '请填写密码' });
    const line = document.getElementById(button.getAttribute('aria-describedby') ?? '');
    expect(line?.textContent).toBe('请填写密码');
    expect(line?.className).toBe('visually-hidden');
  });

  it.each([
    ['absent', undefined],
    ['null', null],
    ['empty', ''],
  ])('leaves the button undescribed and adds no line when it is %s', (_name, missing) => {
    const { container } = render(<PrimaryButton missing={missing}>登录</PrimaryButton>);
    const button = screen.getByRole('button', { name: '登录', description: '' });
    expect(button.hasAttribute('aria-describedby')).toBe(false);
    expect([...container.children]).toEqual([button]);
  });

  it('keeps a description of its own next to what is missing', () => {
    render(
      <>
        <p id="own-note">免费</p>
        <PrimaryButton aria-describedby="own-note" missing="请先上传产品图">
          生成 Brief 草稿
        </PrimaryButton>
      </>,
    );
    expect(screen.getByRole('button', { name: '生成 Brief 草稿', description: '免费 请先上传产品图' })).toBeTruthy();
  });

  it('gives each button a line of its own', () => {
    render(
      <>
        <PrimaryButton missing="请填写账号">登录</PrimaryButton>
        <PrimaryButton missing="一句卖点至少 5 字">生成 Brief 草稿</PrimaryButton>
      </>,
    );
    expect(screen.getByRole('button', { name: '登录', description: '请填写账号' })).toBeTruthy();
    expect(screen.getByRole('button', { name: '生成 Brief 草稿', description: '一句卖点至少 5 字' })).toBeTruthy();
  });
});

// A screen reader in the real window is told a button's words only as the
// button appears; a button whose words change is a new one, and keeps the keyboard.
describe('buttons whose words change', () => {
  function Counter({ count, missing }: { count: number; missing: string | null }) {
    return (
      <>
        <SecondaryButton>为选中的 {count} 行生成首帧</SecondaryButton>
        <PrimaryButton missing={missing}>添加到表格</PrimaryButton>
      </>
    );
  }

  it('are made anew, and the one that held the keyboard still holds it', () => {
    const { rerender } = render(<Counter count={0} missing="请填写卖点" />);
    const before = screen.getByRole('button', { name: '为选中的 0 行生成首帧' });
    const add = screen.getByRole('button', { name: '添加到表格' });
    before.focus();

    rerender(<Counter count={1} missing="请填写卖点" />);
    const after = screen.getByRole('button', { name: '为选中的 1 行生成首帧' });
    expect(after).not.toBe(before);
    expect(document.activeElement).toBe(after);
    // Unchanged words: the same button.
    expect(screen.getByRole('button', { name: '添加到表格' })).toBe(add);

    add.focus();
    rerender(<Counter count={1} missing={null} />);
    const ready = screen.getByRole('button', { name: '添加到表格', description: '' });
    expect(ready).not.toBe(add);
    expect(document.activeElement).toBe(ready);
    expect(screen.getByRole('button', { name: '为选中的 1 行生成首帧' })).toBe(after);
  });

  it('leave the keyboard where it was when they did not hold it', () => {
    const { rerender } = render(<Counter count={0} missing={null} />);
    const add = screen.getByRole('button', { name: '添加到表格' });
    add.focus();
    rerender(<Counter count={2} missing={null} />);
    expect(document.activeElement).toBe(add);
  });

  it('hand their element to a ref given to them, new ones too', () => {
    let held: HTMLButtonElement | null = null;
    const hold = (node: HTMLButtonElement | null) => {
      held = node;
    };
    const { rerender } = render(<SecondaryButton ref={hold}>第 1 页</SecondaryButton>);
    expect(held).toBe(screen.getByRole('button', { name: '第 1 页' }));
    rerender(<SecondaryButton ref={hold}>第 2 页</SecondaryButton>);
    expect(held).toBe(screen.getByRole('button', { name: '第 2 页' }));
  });
});
