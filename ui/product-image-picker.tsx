import { useRef, type DragEvent } from 'react';
import { useUploadProductImage } from '../state/actions';
import { errorText } from '../state/service';
import { useDraftStore } from '../state/draft-store';
import { MAX_IMAGE_BYTES } from '../state/product-input';
import { announce } from './live-region';
import { ErrorLine, SectionLabel } from './patterns';

export const IMAGE_TOO_LARGE = '图片超过 10MB, 请压缩后再传';

/** Chooses the product image, previews it and uploads it at once. */
export function ProductImagePicker() {
  const key = useDraftStore((s) => s.productImageUrl);
  const preview = useDraftStore((s) => s.productImagePreview);
  const name = useDraftStore((s) => s.productImageName);
  const upload = useUploadProductImage();
  const chooser = useRef<HTMLInputElement>(null);
  const uploading = upload.isPending;
  const error = upload.error ? errorText(upload.error) : null;

  const hasPreview = preview !== '';
  const failed = hasPreview && key === '' && !uploading;

  function openChooser() {
    if (uploading) return;
    chooser.current?.click();
  }

  function take(file: File) {
    if (file.size > MAX_IMAGE_BYTES) {
      window.alert(IMAGE_TOO_LARGE);
      return;
    }
    upload.mutate(file, { onSuccess: () => announce(`产品图已上传: ${file.name}`) });
  }

  function onDrop(event: DragEvent<HTMLDivElement>) {
    event.preventDefault();
    const file = event.dataTransfer.files[0];
    if (file && file.type.startsWith('image/')) take(file);
  }

  return (
    <section>
      <SectionLabel id="picker-label">产品图</SectionLabel>
      <input
        ref={chooser}
        type="file"
        accept="image/png, image/jpeg, image/webp"
        hidden
        data-testid="image-chooser"
        onChange={(event) => {
          const file = event.target.files?.[0];
          event.target.value = '';
          if (file) take(file);
        }}
      />
      {/* Named by its label, then by what it shows, so the name holds the visible words. */}
      {hasPreview ? (
        <div
          role="button"
          tabIndex={0}
          className={failed ? 'picker-row is-failed' : 'picker-row'}
          id="picker"
          aria-labelledby="picker-label picker"
          onClick={openChooser}
          onKeyDown={(e) => {
            if (e.key === 'Enter' || e.key === ' ') openChooser();
          }}
        >
          <img className="picker-preview" src={preview} alt="预览" />
          <div className="picker-info">
            <div className="picker-name">{name}</div>
            {uploading ? (
              <div className="picker-status is-uploading">⏳ 上传中…</div>
            ) : failed ? (
              <div className="picker-status is-failed">上传失败, 点击重传</div>
            ) : (
              <div className="picker-status">✅ 已上传 · 点击更换</div>
            )}
          </div>
          <span className={failed ? 'picker-action is-failed' : 'picker-action'}>{failed ? '重传' : '更换'}</span>
        </div>
      ) : (
        <div
          role="button"
          tabIndex={0}
          className="picker-drop"
          id="picker"
          aria-labelledby="picker-label picker"
          onClick={openChooser}
          onKeyDown={(e) => {
            if (e.key === 'Enter' || e.key === ' ') openChooser();
          }}
          onDragOver={(e) => e.preventDefault()}
          onDrop={onDrop}
        >
          <div className="picker-drop-glyph" aria-hidden="true">
            📸
          </div>
          <div className="picker-drop-title">点击或拖入图片</div>
          <div className="picker-drop-hint">PNG / JPG / WebP · 建议白底</div>
        </div>
      )}
      {error !== null && !uploading && <ErrorLine className="picker-error">{error}</ErrorLine>}
    </section>
  );
}
