// The shared primary button: what an action still needs reaches screen
// readers as the button's description, and nothing is left over once it is ready.
import { render, screen } from '@testing-library/react';
import { PrimaryButton } from '../../ui/patterns';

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
