import { hostMessage } from '../../ui/host-message';
import downloadHeader from '../../library/download.hpp?raw';

// The host's library messages, as its header keeps them: every one of them,
// filled in, must reach the seller as a Chinese line of its own kind.
function libraryTemplates(): Map<string, string> {
  const templates = new Map<string, string>();
  const constant = /inline constexpr std::string_view (k\w+) =\s*((?:"(?:[^"\\]|\\.)*"\s*)+);/g;
  for (const [, name, literals] of downloadHeader.matchAll(constant)) {
    const text = [...literals.matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => m[1]).join('');
    templates.set(name, text);
  }
  return templates;
}

const SAMPLE_VALUES: Record<string, string> = {
  folder: '/home/seller/视频/Talvorin',
  free: '120 MB',
  reason: 'Permission denied',
  status: 'HTTP 403',
  tries: '5',
  max: '4 GB',
};

describe('hostMessage', () => {
  it.each([
    [
      "No package installer (PackageKit) runs on this system, so the update was not installed. It is downloaded and verified; to install it, run: sudo apt install '/home/u/.cache/talvorin/updates/talvorin_0.1.7.deb'",
      "这台电脑上没有运行软件包安装服务 (PackageKit), 更新没有安装. 更新已下载并通过验证, 要安装它, 请在终端运行: sudo apt install '/home/u/.cache/talvorin/updates/talvorin_0.1.7.deb'",
    ],
    [
      'The update was not installed: its program cannot start on this system because the library libwebkit2gtk-4.1.so.0 is missing (Debian package libwebkit2gtk-4.1-0)',
      '更新没有安装: 新版本在这台电脑上无法启动, 缺少库 libwebkit2gtk-4.1.so.0. 安装它: sudo apt install libwebkit2gtk-4.1-0',
    ],
    [
      'The update was not installed: its program cannot start on this system because the library libfoo.so.1 is missing',
      '更新没有安装: 新版本在这台电脑上无法启动, 缺少库 libfoo.so.1',
    ],
    [
      "pkexec, which asks for the administrator's password, is not on this system, so the update was not installed. It is downloaded and verified; to install it, run: sudo apt install '/home/u/.cache/talvorin/updates/talvorin_0.1.7.deb'",
      "这台电脑上没有 pkexec (用来询问管理员密码), 更新没有安装. 更新已下载并通过验证, 要安装它, 请在终端运行: sudo apt install '/home/u/.cache/talvorin/updates/talvorin_0.1.7.deb'",
    ],
    ['`Download request failed with status: 503`', '下载更新失败 (服务器返回 503).'],
    [
      'Could not keep the update in /home/u/.cache/talvorin/updates: No space left on device',
      '无法把更新保存到 /home/u/.cache/talvorin/updates.',
    ],
    [
      'Not enough free space in /home/seller/视频/Talvorin to keep the video: 120 MB free',
      '/home/seller/视频/Talvorin 所在磁盘空间不足, 视频没有保存 (剩余 120 MB).',
    ],
    ['Timeout was reached', '网络连接失败, 请检查网络后再试.'],
  ])('says %j in Chinese, keeping the technical text exactly', (message, line) => {
    expect(hostMessage(message, '出错了.')).toEqual({ text: line, detail: message });
  });

  it("falls back to the caller's line for a text of no known kind, keeping the text beneath", () => {
    expect(hostMessage('something odd happened', '安装时出错.')).toEqual({
      text: '安装时出错.',
      detail: 'something odd happened',
    });
  });

  it('passes a text that is already Chinese through as it is', () => {
    const line = 'TikTok Shop（美国）只收 MP4 视频，这个视频是 WebM 格式';
    expect(hostMessage(line, '出错了.')).toEqual({ text: line, detail: null });
  });

  it('has a line of its own for every message of the library', () => {
    const templates = libraryTemplates();
    expect(templates.size).toBeGreaterThanOrEqual(8);
    for (const [name, template] of templates) {
      const filled = template.replace(/\{(\w+)\}/g, (_, key: string) => SAMPLE_VALUES[key] ?? key);
      expect({ name, text: hostMessage(filled, 'FALLBACK').text }).not.toEqual({ name, text: 'FALLBACK' });
    }
  });
});
