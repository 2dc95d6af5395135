import type { PictureId } from '../../topology/deviceImage';

// The page's fourteen device pictures: small SVGs of our own, a brand colour and a drawing of the kind.

const brands = { ruijie: '#1d5fbf', sangfor: '#e0701c', sundray: '#1f9d6b' } as const;

const glyphs = {
  switch:
    '<rect x="8" y="22" width="48" height="20" rx="3"/><g fill="#fff"><rect x="13" y="30" width="5" height="5"/><rect x="21" y="30" width="5" height="5"/><rect x="29" y="30" width="5" height="5"/><rect x="37" y="30" width="5" height="5"/><circle cx="49" cy="32" r="2.5"/></g>',
  router: '<circle cx="32" cy="32" r="20"/><path d="M22 28h16l-4-4M42 36H26l4 4" stroke="#fff" stroke-width="3" fill="none"/>',
  firewall: '<rect x="10" y="14" width="44" height="36" rx="2"/><path d="M10 26h44M10 38h44M24 14v12M40 26v12M24 38v12" stroke="#fff" stroke-width="2.5"/>',
  waf: '<path d="M32 8l20 8v14c0 12-8 20-20 26C20 50 12 42 12 30V16z"/><text x="32" y="37" font-size="11" font-family="sans-serif" text-anchor="middle" fill="#fff">WAF</text>',
  wireless: '<circle cx="32" cy="44" r="5"/><path d="M18 34a20 20 0 0 1 28 0M12 26a28 28 0 0 1 40 0" stroke="currentColor" stroke-width="5" fill="none"/>',
  ac: '<rect x="10" y="18" width="44" height="28" rx="4"/><text x="32" y="37" font-size="14" font-family="sans-serif" text-anchor="middle" fill="#fff">AC</text>',
  server: '<rect x="16" y="8" width="32" height="48" rx="3"/><path d="M20 20h24M20 30h24M20 40h24" stroke="#fff" stroke-width="3"/>',
  linux: '<rect x="16" y="8" width="32" height="48" rx="3"/><path d="M24 22l8 8-8 8M34 40h8" stroke="#fff" stroke-width="3" fill="none"/>',
  cloud: '<path d="M20 46a10 10 0 0 1 0-20 14 14 0 0 1 26-4 11 11 0 0 1 2 24z"/>',
} as const;

function svg(color: string, glyph: string): string {
  const body = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64" fill="${color}" color="${color}">${glyph}</svg>`;
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(body)}`;
}

export const devicePictures: Record<PictureId, string> = {
  'ruijie-cloud': svg(brands.ruijie, glyphs.cloud),
  'ruijie-firewall': svg(brands.ruijie, glyphs.firewall),
  'ruijie-router': svg(brands.ruijie, glyphs.router),
  'ruijie-server': svg(brands.ruijie, glyphs.server),
  'ruijie-switch': svg(brands.ruijie, glyphs.switch),
  'ruijie-wireless': svg(brands.ruijie, glyphs.wireless),
  'sangfor-ac': svg(brands.sangfor, glyphs.ac),
  'sangfor-cloud': svg(brands.sangfor, glyphs.cloud),
  'sangfor-firewall': svg(brands.sangfor, glyphs.firewall),
  'sangfor-linux': svg(brands.sangfor, glyphs.linux),
  'sangfor-server': svg(brands.sangfor, glyphs.server),
  'sangfor-switch': svg(brands.sangfor, glyphs.switch),
  'sangfor-waf': svg(brands.sangfor, glyphs.waf),
  'sundray-wireless': svg(brands.sundray, glyphs.wireless),
};
