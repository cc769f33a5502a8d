// Draws the site icon (a white "C" with a dot on a rounded navy square) and
// writes it as a 32×32 ICO with one 32-bit image, so no binary art is kept
// in the repository.

const SIZE = 32;
const SAMPLES = 4; // per axis, for smooth edges

function insideRoundedSquare(x, y) {
  const radius = 7;
  const cx = Math.min(Math.max(x, radius), SIZE - radius);
  const cy = Math.min(Math.max(y, radius), SIZE - radius);
  return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2;
}

function insideMark(x, y) {
  const dx = x - 16;
  const dy = y - 16;
  const r = Math.hypot(dx, dy);
  const angle = Math.abs(Math.atan2(dy, dx)) * (180 / Math.PI);
  const ring = r >= 7.5 && r <= 11.5 && angle >= 45; // opening faces right
  return ring || r <= 3;
}

// Colour of one pixel as [b, g, r, a], averaged over its samples.
function pixel(px, py) {
  let cover = 0;
  let mark = 0;
  for (let i = 0; i < SAMPLES; i++) {
    for (let j = 0; j < SAMPLES; j++) {
      const x = px + (i + 0.5) / SAMPLES;
      const y = py + (j + 0.5) / SAMPLES;
      if (!insideRoundedSquare(x, y)) continue;
      cover++;
      if (insideMark(x, y)) mark++;
    }
  }
  if (cover === 0) return [0, 0, 0, 0];
  const t = mark / cover; // 0 navy … 1 white
  const mix = (navy) => Math.round(navy + (255 - navy) * t);
  return [mix(0x8a), mix(0x45), mix(0x1f), Math.round((255 * cover) / SAMPLES ** 2)];
}

export function makeFavicon() {
  const pixels = SIZE * SIZE * 4;
  const mask = SIZE * 4; // one bit a pixel, rows padded to 4 bytes
  const image = Buffer.alloc(40 + pixels + mask);
  image.writeUInt32LE(40, 0); // BITMAPINFOHEADER size
  image.writeInt32LE(SIZE, 4);
  image.writeInt32LE(SIZE * 2, 8); // colour rows plus mask rows
  image.writeUInt16LE(1, 12);
  image.writeUInt16LE(32, 14);
  image.writeUInt32LE(pixels + mask, 20);
  for (let row = 0; row < SIZE; row++) {
    const y = SIZE - 1 - row; // bitmaps are stored bottom-up
    for (let x = 0; x < SIZE; x++) {
      Buffer.from(pixel(x, y)).copy(image, 40 + (row * SIZE + x) * 4);
    }
  }
  const header = Buffer.alloc(22);
  header.writeUInt16LE(1, 2); // type: icon
  header.writeUInt16LE(1, 4); // one image
  header.writeUInt8(SIZE, 6);
  header.writeUInt8(SIZE, 7);
  header.writeUInt16LE(1, 10);
  header.writeUInt16LE(32, 12);
  header.writeUInt32LE(image.length, 14);
  header.writeUInt32LE(22, 18);
  return Buffer.concat([header, image]);
}
