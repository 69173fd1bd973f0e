import { useState, type FormEvent } from 'react';
import { useSignIn } from '../state/actions';
import { draftHoldsWork } from '../state/draft-persistence';
import { errorText } from '../state/service';
import { ErrorBox, PanelHeader, PrimaryButton, SectionLabel, TextField } from './patterns';

/** What an inactive "登录" still needs, for screen readers; none when it can be pressed. */
function missingText(noAccount: boolean, noPassword: boolean): string | null {
  if (noAccount && noPassword) return '请填写账号和密码';
  if (noAccount) return '请填写账号';
  if (noPassword) return '请填写密码';
  return null;
}

/** Fills the frame's content while no session is held. */
export function SignInView() {
  const signIn = useSignIn();
  const [account, setAccount] = useState('');
  const [password, setPassword] = useState('');
  // After a success the view is replaced; until then it stays busy.
  const running = signIn.isPending || signIn.isSuccess;
  const error = signIn.error ? errorText(signIn.error) : null;

  const canSubmit = account.trim() !== '' && password !== '' && !running;
  const missing = missingText(account.trim() === '', password === '');
  // Read once: what was kept when the view opened.
  const [keptWork] = useState(() => draftHoldsWork());

  function submit(event: FormEvent) {
    event.preventDefault();
    if (!canSubmit) return;
    signIn.mutate({ account, password });
  }

  return (
    <div className="sign-in">
      <form className="sign-in-card" onSubmit={submit} noValidate>
        <PanelHeader title="登录" subtitle="使用泊舟狸账号登录后开始创作" />
        {keptWork && <p className="sign-in-kept">草稿和进行中的任务都已保留, 用同一账号登录即可继续</p>}
        <div>
          <SectionLabel htmlFor="sign-in-account">账号</SectionLabel>
          <TextField
            id="sign-in-account"
            name="account"
            autoComplete="username"
            autoFocus
            value={account}
            placeholder="手机号或邮箱"
            onChange={(e) => setAccount(e.target.value)}
          />
        </div>
        <div>
          <SectionLabel htmlFor="sign-in-password">密码</SectionLabel>
          <TextField
            id="sign-in-password"
            name="password"
            type="password"
            autoComplete="current-password"
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
        </div>
        {error !== null && <ErrorBox>{error}</ErrorBox>}
        <PrimaryButton type="submit" className="sign-in-submit" aria-disabled={!canSubmit} missing={missing}>
          {running ? '登录中…' : '登录'}
        </PrimaryButton>
      </form>
    </div>
  );
}
