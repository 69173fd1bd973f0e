import type { ButtonHTMLAttributes, InputHTMLAttributes, ReactNode, Ref, TextareaHTMLAttributes } from 'react';

function joinClasses(...names: (string | false | null | undefined)[]): string {
  return names.filter(Boolean).join(' ');
}

type ButtonProps = ButtonHTMLAttributes<HTMLButtonElement>;

export function PrimaryButton({ className, type = 'button', ...rest }: ButtonProps) {
  return <button type={type} className={joinClasses('btn-primary', className)} {...rest} />;
}

export function SecondaryButton({ className, type = 'button', ...rest }: ButtonProps) {
  return <button type={type} className={joinClasses('btn-secondary', className)} {...rest} />;
}

export function ErrorBox({ children, className }: { children: ReactNode; className?: string }) {
  return (
    <div role="alert" className={joinClasses('error-box', className)}>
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
  return (
    <p id={id} role={alert ? 'alert' : undefined} className={joinClasses('error-line', className)}>
      {children}
    </p>
  );
}

/** Labels the field `htmlFor`; without a field it is a caption that a group or control names itself by (`id`). */
export function SectionLabel({ children, htmlFor, id }: { children: ReactNode; htmlFor?: string; id?: string }) {
  if (htmlFor === undefined) {
    return (
      <div id={id} className="section-label">
        {children}
      </div>
    );
  }
  return (
    <label id={id} className="section-label" htmlFor={htmlFor}>
      {children}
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
      <div className="info-card-label">{label}</div>
      {children}
    </div>
  );
}

interface CenteredMessageProps {
  glyph?: ReactNode;
  glyphClassName?: string;
  title?: ReactNode;
  titleClassName?: string;
  /** Receives the title, which then takes focus when asked (see useViewFocus). */
  titleRef?: Ref<HTMLHeadingElement>;
  children?: ReactNode;
}

/** A message in the middle of its area: optional large glyph, title and text. */
export function CenteredMessage({ glyph, glyphClassName, title, titleClassName, titleRef, children }: CenteredMessageProps) {
  return (
    <div className="centered-message">
      <div className="centered-message-body">
        {glyph !== undefined && (
          <div className={joinClasses('centered-message-glyph', glyphClassName)} aria-hidden="true">
            {glyph}
          </div>
        )}
        {title !== undefined && (
          <h2
            ref={titleRef}
            tabIndex={titleRef ? -1 : undefined}
            className={joinClasses('centered-message-title', titleClassName)}
          >
            {title}
          </h2>
        )}
        {children}
      </div>
    </div>
  );
}

interface PanelHeaderProps {
  title: ReactNode;
  subtitle: ReactNode;
  /** Receives the title, which then takes focus when asked (see useViewFocus). */
  titleRef?: Ref<HTMLHeadingElement>;
}

export function PanelHeader({ title, subtitle, titleRef }: PanelHeaderProps) {
  return (
    <div className="panel-header">
      <h2 ref={titleRef} tabIndex={titleRef ? -1 : undefined} className="panel-title">
        {title}
      </h2>
      <p className="panel-subtitle">{subtitle}</p>
    </div>
  );
}
