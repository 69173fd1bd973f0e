import {
  useCallback,
  useId,
  useLayoutEffect,
  useRef,
  type ComponentProps,
  type InputHTMLAttributes,
  type ReactNode,
  type TextareaHTMLAttributes,
} from 'react';
import { useAlertInWindow } from './live-region';
import { useRenewedOnChange, type ViewFocus } from './view-focus';

function joinClasses(...names: (string | false | null | undefined)[]): string {
  return names.filter(Boolean).join(' ');
}

type ButtonProps = ComponentProps<'button'>;

/** The words a button shows: the text among its children, numbers included. */
function wordsOf(node: ReactNode): string {
  if (typeof node === 'string' || typeof node === 'number') return String(node);
  if (Array.isArray(node)) return node.map(wordsOf).join('');
  return '';
}

/**
 * A button is made anew whenever what a screen reader says of it changes
 * (see useRenewedOnChange); a ref given to it reaches each new one.
 */
function useRenewedButton(words: string, given: ButtonProps['ref']) {
  const renewal = useRenewedOnChange(words);
  const latest = useRef(given);
  useLayoutEffect(() => {
    latest.current = given;
  });
  const renew = renewal.ref;
  const ref = useCallback(
    (node: HTMLButtonElement | null) => {
      const target = latest.current;
      const renewed = renew(node);
      const handed = typeof target === 'function' ? target(node) : target ? (target.current = node) : undefined;
      return () => {
        renewed?.();
        if (typeof handed === 'function') handed();
        else if (typeof target === 'function') target(null);
        else if (target) target.current = null;
      };
    },
    [renew],
  );
  return { key: renewal.key, ref };
}

interface PrimaryButtonProps extends ButtonProps {
  /** What the action still needs, said by screen readers as the button's description; none when it is ready. */
  missing?: string | null;
}

export function PrimaryButton({
  className,
  type = 'button',
  missing,
  'aria-describedby': describedBy,
  ref,
  ...rest
}: PrimaryButtonProps) {
  const missingId = useId();
  const renewed = useRenewedButton(`${rest['aria-label'] ?? wordsOf(rest.children)}|${missing ?? ''}`, ref);
  return (
    <>
      <button
        key={renewed.key}
        ref={renewed.ref}
        type={type}
        className={joinClasses('btn-primary', className)}
        aria-describedby={joinClasses(describedBy, missing && missingId) || undefined}
        {...rest}
      />
      {missing && (
        <p id={missingId} className="visually-hidden">
          {missing}
        </p>
      )}
    </>
  );
}

export function SecondaryButton({ className, type = 'button', ref, ...rest }: ButtonProps) {
  const renewed = useRenewedButton(rest['aria-label'] ?? wordsOf(rest.children), ref);
  return <button key={renewed.key} ref={renewed.ref} type={type} className={joinClasses('btn-secondary', className)} {...rest} />;
}

export function ErrorBox({ children, className }: { children: ReactNode; className?: string }) {
  const box = useRef<HTMLDivElement>(null);
  useAlertInWindow(box);
  return (
    <div ref={box} role="alert" className={joinClasses('error-box', className)}>
      {children}
    </div>
  );
}

interface ErrorLineProps {
  children: ReactNode;
  className?: string;
  id?: string;
  /** False for a line that changes as the user types and is announced by its field instead. */
  alert?: boolean;
}

export function ErrorLine({ children, className, id, alert = true }: ErrorLineProps) {
  const line = useRef<HTMLParagraphElement>(null);
  useAlertInWindow(alert ? line : null);
  return (
    <p ref={line} id={id} role={alert ? 'alert' : undefined} className={joinClasses('error-line', className)}>
      {children}
    </p>
  );
}

/**
 * A label that the theme shows in upper case. WebKitGTK passes text on to
 * screen readers as it is shown, and some voices spell an upper-case word
 * letter by letter; so the upper case is drawn as generated content without
 * alternative text, and screen readers read a hidden copy as written.
 */
function UpperCase({ text }: { text: string }) {
  if (text.toUpperCase() === text) return text;
  return (
    <>
      <span className="upper-case" data-text={text} />
      <span className="visually-hidden">{text}</span>
    </>
  );
}

/** Labels the field `htmlFor`; without a field it is a caption that a group or control names itself by (`id`). */
export function SectionLabel({ children, htmlFor, id }: { children: string; htmlFor?: string; id?: string }) {
  if (htmlFor === undefined) {
    return (
      <div id={id} className="section-label">
        <UpperCase text={children} />
      </div>
    );
  }
  return (
    <label id={id} className="section-label" htmlFor={htmlFor}>
      <UpperCase text={children} />
    </label>
  );
}

type TextFieldProps =
  | ({ multiline?: false } & InputHTMLAttributes<HTMLInputElement>)
  | ({ multiline: true } & TextareaHTMLAttributes<HTMLTextAreaElement>);

export function TextField(props: TextFieldProps) {
  if (props.multiline) {
    const { multiline: _multiline, className, ...rest } = props;
    return <textarea className={joinClasses('text-field', className)} {...rest} />;
  }
  const { multiline: _multiline, className, ...rest } = props;
  return <input className={joinClasses('text-field', className)} {...rest} />;
}

export function InfoCard({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="info-card">
      <div className="info-card-label">
        <UpperCase text={label} />
      </div>
      {children}
    </div>
  );
}

interface CenteredMessageProps {
  glyph?: ReactNode;
  glyphClassName?: string;
  title?: ReactNode;
  titleClassName?: string;
  /** Makes the message a view's region, named by the title, which takes focus when shown (see useViewFocus). */
  view?: ViewFocus;
  children?: ReactNode;
}

/** A message in the middle of its area: optional large glyph, title and text. */
export function CenteredMessage({ glyph, glyphClassName, title, titleClassName, view, children }: CenteredMessageProps) {
  return (
    <section className="centered-message" {...view?.region}>
      <div className="centered-message-body">
        {glyph !== undefined && (
          <div className={joinClasses('centered-message-glyph', glyphClassName)} aria-hidden="true">
            {glyph}
          </div>
        )}
        {title !== undefined && (
          <h2 id={view?.titleId} className={joinClasses('centered-message-title', titleClassName)}>
            {title}
          </h2>
        )}
        {children}
      </div>
    </section>
  );
}

interface PanelHeaderProps {
  title: ReactNode;
  subtitle: ReactNode;
  /** The view whose region the title names and the subtitle describes. */
  view?: ViewFocus;
}

export function PanelHeader({ title, subtitle, view }: PanelHeaderProps) {
  return (
    <div className="panel-header">
      <h2 id={view?.titleId} className="panel-title">
        {title}
      </h2>
      <p id={view?.leadId} className="panel-subtitle">
        {subtitle}
      </p>
    </div>
  );
}
