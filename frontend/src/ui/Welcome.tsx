// The screens before home: introduction, disclosure, sign-in, blocked, deleted.
import { useEffect, useRef, useState } from 'preact/hooks';
import { APIError, codeDigits, validEmail } from '../state/logic';
import type { Store } from '../state/store';
import { useStore } from './context';
import { Icon, errorText } from './common';

export function Onboarding() {
  const store = useStore();
  const t = store.t;
  const [i, setI] = useState(0);
  const h = useRef<HTMLHeadingElement>(null);
  useEffect(() => h.current?.focus(), [i]);
  const done = () => store.set('onboarded', true);
  return (
    <main class="welcome" aria-labelledby="slide-title">
      <div class="slide">
        <div class={`art art-${i + 1}`} aria-hidden="true">
          <Icon name={['power', 'shield', 'info'][i]} size={64} />
        </div>
        <h1 id="slide-title" tabIndex={-1} ref={h}>
          {t(`onboarding.${i + 1}.title`)}
        </h1>
        <p>{t(`onboarding.${i + 1}.body`)}</p>
      </div>
      <div class="dots" role="img" aria-label={t('onboarding.page', { value: store.tx.value.number(i + 1) })}>
        {[0, 1, 2].map((d) => (
          <span key={d} class={d === i ? 'dot on' : 'dot'} />
        ))}
      </div>
      <div class="actions">
        {i < 2 && (
          <button class="btn ghost" onClick={done}>
            {t('onboarding.skip')}
          </button>
        )}
        {i > 0 && (
          <button class="btn ghost" onClick={() => setI(i - 1)}>
            {t('common.back')}
          </button>
        )}
        {i < 2 ? (
          <button class="btn primary" onClick={() => setI(i + 1)}>
            {t('common.next')}
          </button>
        ) : (
          <button class="btn primary" onClick={done}>
            {t('onboarding.start')}
          </button>
        )}
      </div>
    </main>
  );
}

export function Disclosure() {
  const store = useStore();
  const t = store.t;
  return (
    <div class="disclosure">
      <p>{t('privacy.intro')}</p>
      <h2>{t('privacy.collect.title')}</h2>
      <ul>
        <li>{t('privacy.collect.email')}</li>
        <li>{t('privacy.collect.device')}</li>
        <li>{t('privacy.collect.outcomes')}</li>
        <li>{t('privacy.collect.ip')}</li>
      </ul>
      <h2>{t('privacy.notRecorded.title')}</h2>
      <p>{t('privacy.notRecorded.body')}</p>
      <h2>{t('privacy.shield.title')}</h2>
      <p>{t('privacy.shield.body')}</p>
      <h2>{t('privacy.sharing.title')}</h2>
      <p>{t('privacy.sharing.body')}</p>
      <p>
        <button class="link" onClick={() => store.settings.openWeb('/privacy')}>
          {t('privacy.policyLink')}
        </button>
      </p>
    </div>
  );
}

export function Privacy() {
  const store = useStore();
  const t = store.t;
  const [refused, setRefused] = useState(false);
  const top = useRef<HTMLHeadingElement>(null);
  return (
    <main class="welcome privacy" aria-labelledby="privacy-title">
      <h1 id="privacy-title" tabIndex={-1} ref={top}>
        {t('privacy.title')}
      </h1>
      <div class="scroll">
        <Disclosure />
      </div>
      {refused && (
        <p class="warn" role="alert">
          {t('privacy.required')}
        </p>
      )}
      <div class="actions">
        <button
          class="btn ghost"
          onClick={() => {
            setRefused(true);
            top.current?.scrollIntoView();
            top.current?.focus();
          }}
        >
          {t('privacy.notNow')}
        </button>
        <button class="btn primary" onClick={() => store.signIn.acceptPrivacy()}>
          {t('privacy.accept')}
        </button>
      </div>
    </main>
  );
}

type Step = 'email' | 'code' | 'password';

// A refused sign-in names the wait that is left of its rate limit.
const signInErrorText = (store: Store, e: unknown) =>
  errorText(store, e, Math.max(1, (store.signInWait.value - store.now()) / 1000));

export function SignIn() {
  const store = useStore();
  const t = store.t;
  const [step, setStep] = useState<Step>('email');
  const [other, setOther] = useState(false);
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [digits, setDigits] = useState<string[]>(['', '', '', '', '', '']);
  const [err, setErr] = useState<{ text: string; code?: string; error?: unknown } | null>(null);
  // Why the address is refused, under its field: after leaving it or trying to send.
  const [badEmail, setBadEmail] = useState(false);
  const [busy, setBusy] = useState(false);
  const [sentAt, setSentAt] = useState(0);
  const [, tick] = useState(0);
  const boxes = useRef<(HTMLInputElement | null)[]>([]);
  const heading = useRef<HTMLHeadingElement>(null);

  useEffect(() => {
    const h = setInterval(() => tick((x) => x + 1), 1000);
    return () => clearInterval(h);
  }, []);
  useEffect(() => {
    heading.current?.focus();
    if (step === 'code') boxes.current[0]?.focus();
  }, [step]);

  const limited = store.signInWait.value > store.now();
  const emailOk = validEmail(email);

  const fail = (e: unknown) => setErr({ text: signInErrorText(store, e), code: e instanceof APIError ? e.code : undefined, error: e });

  const refuseEmail = () => {
    setBadEmail(true);
    document.getElementById('email')?.focus();
  };

  const send = async () => {
    if (!emailOk) return refuseEmail();
    setBusy(true);
    setErr(null);
    try {
      await store.signIn.otpRequest(email.trim());
      setSentAt(store.now());
      setOther(false);
      setDigits(['', '', '', '', '', '']);
      setStep('code');
    } catch (e) {
      fail(e);
    } finally {
      setBusy(false);
    }
  };

  const verify = async (code: string) => {
    setBusy(true);
    setErr(null);
    try {
      await store.signIn.signInCode(email.trim(), code);
    } catch (e) {
      fail(e);
      setDigits(['', '', '', '', '', '']);
      boxes.current[0]?.focus();
    } finally {
      setBusy(false);
    }
  };

  const setDigit = (i: number, v: string) => {
    const clean = codeDigits(v);
    const next = [...digits];
    if (clean.length > 1) {
      for (let j = 0; j < clean.length && i + j < 6; j++) next[i + j] = clean[j];
    } else next[i] = clean;
    setDigits(next);
    const filled = next.findIndex((d) => d === '');
    if (filled === -1) void verify(next.join(''));
    else if (clean) boxes.current[Math.min(5, i + clean.length)]?.focus();
  };

  const paste = async () => {
    const text = await store.clipboard().catch(() => '');
    const d = codeDigits(text);
    if (!d) return;
    setDigit(0, d);
  };

  const signInPassword = async () => {
    if (!emailOk) return refuseEmail();
    setBusy(true);
    setErr(null);
    try {
      await store.signIn.signInPassword(email.trim(), password);
    } catch (e) {
      fail(e);
    } finally {
      setBusy(false);
    }
  };

  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Escape' && step !== 'email') {
      setStep('email');
      setErr(null);
    }
  };

  const left = Math.max(0, 60 - Math.floor((store.now() - sentAt) / 1000));
  const tx = store.tx.value;
  // A rate limit counts down in words each second and is gone when the wait is over.
  const message = err?.code === 'RATE_LIMITED' ? (limited ? signInErrorText(store, err.error) : null) : err?.text;
  const emailReason = badEmail && !emailOk;
  const emailField = (
    <label class="field">
      <span>{t('auth.email.label')}</span>
      <input
        type="email"
        id="email"
        autoComplete="email"
        value={email}
        disabled={limited && step === 'email'}
        aria-invalid={emailReason}
        aria-describedby={emailReason ? 'email-reason' : undefined}
        onInput={(e) => setEmail((e.currentTarget as HTMLInputElement).value)}
        onBlur={() => setBadEmail(email.trim() !== '' && !validEmail(email))}
        dir="ltr"
      />
      {emailReason && (
        <span class="error-text" id="email-reason">
          {t('auth.email.invalid')}
        </span>
      )}
    </label>
  );

  return (
    <main class="welcome signin" onKeyDown={onKey} aria-labelledby="signin-title">
      <p class="step">{t('auth.step', { value: tx.number(step === 'email' ? 1 : 2) })}</p>
      <h1 id="signin-title" tabIndex={-1} ref={heading}>
        {step === 'code' ? t('auth.code.title') : t('auth.title')}
      </h1>
      {step === 'email' && (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void send();
          }}
        >
          {emailField}
          <button class="btn primary wide" type="submit" disabled={busy || limited}>
            {t('auth.sendCode')}
          </button>
          <div class="links">
            <button
              type="button"
              class="link"
              id="other-device"
              onClick={() => {
                if (!emailOk) return refuseEmail();
                setOther(true);
                setDigits(['', '', '', '', '', '']);
                setStep('code');
              }}
            >
              {t('auth.otherDevice')}
            </button>
            <button type="button" class="link" onClick={() => setStep('password')}>
              {t('auth.usePassword')}
            </button>
          </div>
          <p class="legal">
            {t('auth.legal', { terms: '\u0000', policy: '\u0001' })
              .split(/([\u0000\u0001])/)
              .map((part, i) =>
                part === '\u0000' ? (
                  <button key={i} type="button" class="link" onClick={() => store.settings.openWeb('/terms')}>
                    {t('auth.terms')}
                  </button>
                ) : part === '\u0001' ? (
                  <button key={i} type="button" class="link" onClick={() => store.settings.openWeb('/privacy')}>
                    {t('auth.policy')}
                  </button>
                ) : (
                  part
                ),
              )}
          </p>
        </form>
      )}
      {step === 'code' && (
        <div>
          <p>{other ? t('auth.code.otherDevice') : t('auth.code.sent', { email: '\u2068' + email.trim() + '\u2069' })}</p>
          <div class="code" dir="ltr">
            {digits.map((d, i) => (
              <input
                key={i}
                ref={(el) => {
                  boxes.current[i] = el;
                }}
                class="digit"
                inputMode="numeric"
                autoComplete={i === 0 ? 'one-time-code' : 'off'}
                maxLength={6}
                value={d}
                disabled={busy || limited}
                aria-label={t('auth.code.digit', { value: tx.number(i + 1) })}
                onInput={(e) => setDigit(i, (e.currentTarget as HTMLInputElement).value)}
                onKeyDown={(e) => {
                  if (e.key === 'Backspace' && !d && i > 0) boxes.current[i - 1]?.focus();
                }}
              />
            ))}
          </div>
          <div class="links">
            <button class="link" id="paste" onClick={paste} disabled={busy || limited}>
              {t('auth.code.paste')}
            </button>
            {!other &&
              (err?.code === 'OTP_EXPIRED' ? (
                <button class="link" onClick={send}>
                  {t('auth.code.new')}
                </button>
              ) : left > 0 ? (
                <span class="muted">{t('auth.code.resendIn', { time: tx.plural('unit.seconds', left) })}</span>
              ) : (
                <button class="link" onClick={send} disabled={busy || limited}>
                  {t('auth.code.resend')}
                </button>
              ))}
            <button class="link" onClick={() => setStep('email')}>
              {t('common.back')}
            </button>
          </div>
        </div>
      )}
      {step === 'password' && (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void signInPassword();
          }}
        >
          {emailField}
          <label class="field">
            <span>{t('auth.password.label')}</span>
            <input type="password" autoComplete="current-password" value={password} onInput={(e) => setPassword((e.currentTarget as HTMLInputElement).value)} dir="ltr" />
          </label>
          <button class="btn primary wide" type="submit" disabled={busy || limited || !password}>
            {t('auth.password.signIn')}
          </button>
          <div class="links">
            <button type="button" class="link" onClick={() => void send()}>
              {t('auth.password.emailInstead')}
            </button>
          </div>
        </form>
      )}
      <div class="form-msg" role="alert" aria-live="assertive">
        {busy ? <span class="muted">{t('auth.signingIn')}</span> : message ? <span class="error-text">{message}</span> : null}
      </div>
    </main>
  );
}

export function Blocked() {
  const store = useStore();
  const t = store.t;
  return (
    <main class="welcome" aria-labelledby="blocked-title">
      <h1 id="blocked-title">{t('error.ACCOUNT_BLOCKED.title')}</h1>
      <p>{t('error.ACCOUNT_BLOCKED.body')}</p>
      <button class="btn primary" onClick={() => store.settings.support()}>
        {t('support.contact')}
      </button>
    </main>
  );
}

export function Deleted() {
  const store = useStore();
  const t = store.t;
  return (
    <main class="welcome" aria-labelledby="deleted-title">
      <h1 id="deleted-title">{t('delete.done.title')}</h1>
      <p>{t('delete.done.body')}</p>
      <button class="btn primary" onClick={() => (store.deleted.value = false)}>
        {t('common.ok')}
      </button>
    </main>
  );
}
