// What the service takes as a product's input, for the single video and the
// batch alike: the selling point's length, as the form and the service count
// it (UTF-16 units of the trimmed text), and the image's size and types.

export const VALUE_PROP_LIMIT = 200;
export const VALUE_PROP_MINIMUM = 5;

/** Largest product image taken: 10 MiB; a file of exactly this size is taken. */
export const MAX_IMAGE_BYTES = 10 * 1024 * 1024;
export const PRODUCT_IMAGE_TYPES: readonly string[] = ['image/png', 'image/jpeg', 'image/webp'];

export function valuePropLength(text: string): number {
  return text.trim().length;
}
