import type { ButtonHTMLAttributes, InputHTMLAttributes, ReactNode, TextareaHTMLAttributes } from 'react';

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

export function ErrorLine({ children, className }: { children: ReactNode; className?: string }) {
  return (
    <p role="alert" className={joinClasses('error-line', className)}>
      {children}
    </p>
  );
}

export function SectionLabel({ children, htmlFor }: { children: ReactNode; htmlFor?: string }) {
  return (
    <label className="section-label" htmlFor={htmlFor}>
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
  children?: ReactNode;
}

/** A message in the middle of its area: optional large glyph, title and text. */
export function CenteredMessage({ glyph, glyphClassName, title, titleClassName, children }: CenteredMessageProps) {
  return (
    <div className="centered-message">
      <div className="centered-message-body">
        {glyph !== undefined && (
          <div className={joinClasses('centered-message-glyph', glyphClassName)} aria-hidden="true">
            {glyph}
          </div>
        )}
        {title !== undefined && (
          <h2 className={joinClasses('centered-message-title', titleClassName)}>{title}</h2>
        )}
        {children}
      </div>
    </div>
  );
}

export function PanelHeader({ title, subtitle }: { title: ReactNode; subtitle: ReactNode }) {
  return (
    <div className="panel-header">
      <h2 className="panel-title">{title}</h2>
      <p className="panel-subtitle">{subtitle}</p>
    </div>
  );
}
