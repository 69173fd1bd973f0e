// The host writes its failures in English (they also go to logs and bug
// reports). What the seller reads is Chinese: a line for each kind of failure
// the host knows, with the technical parts (commands, paths, library and
// package names, sizes, statuses) taken over exactly, and the host's own text
// beneath it for whoever helps the seller.

export interface HostMessage {
  /** The line in the interface's language. */
  text: string;
  /** The host's original text, when it is not the line itself. */
  detail: string | null;
}

type Rule = readonly [pattern: RegExp, line: (match: RegExpMatchArray) => string];

const RULES: readonly Rule[] = [
  // The update.
  [
    /^No package installer \(PackageKit\) runs on this system.*to install it, run: (.+)$/s,
    (m) => `这台电脑上没有运行软件包安装服务 (PackageKit), 更新没有安装. 更新已下载并通过验证, 要安装它, 请在终端运行: ${m[1]}`,
  ],
  [
    /^pkexec, which asks for the administrator's password, is not on this system.*to install it, run: (.+)$/s,
    (m) => `这台电脑上没有 pkexec (用来询问管理员密码), 更新没有安装. 更新已下载并通过验证, 要安装它, 请在终端运行: ${m[1]}`,
  ],
  [
    /^The folder for the installer's copy of the update, (.+), is not one that only the administrator may use/,
    (m) => `安装程序存放更新副本的文件夹 ${m[1]} 不是只有管理员能用的, 为安全起见什么都没有安装.`,
  ],
  [
    /^The application this installer belongs to \((.+)\) was not installed by the package manager/,
    (m) => `${m[1]} 不是用软件包管理器安装的, 没有安装软件包.`,
  ],
  [/^Could not copy the update into (.+?): /, (m) => `没能把更新复制到 ${m[1]}.`],
  [/^The system's package installer did not install the update/, () => '系统的软件包安装程序没有安装这个更新.'],
  [
    /cannot start on this system because the library (\S+) is missing(?: \(Debian package (\S+)\))?/,
    (m) => `更新没有安装: 新版本在这台电脑上无法启动, 缺少库 ${m[1]}` + (m[2] ? `. 安装它: sudo apt install ${m[2]}` : ''),
  ],
  [/does not start on this system/, () => '更新没有安装: 新版本在这台电脑上无法启动.'],
  [/not enough free space to unpack the update/i, () => '磁盘空间不足, 无法解压更新.'],
  [/not enough memory to download the update/i, () => '内存不足, 无法下载更新.'],
  [/^Could not keep the update in (.+?): /, (m) => `无法把更新保存到 ${m[1]}.`],
  [/signature|public key|key id/i, () => '更新的签名没有通过验证, 没有安装. 更新可能已损坏或被篡改.'],
  [/Download request failed with status: (\d+)/, (m) => `下载更新失败 (服务器返回 ${m[1]}).`],
  [/^The update archive/, () => '更新包已损坏, 没有安装.'],
  [/^The install location (.+?) (?:is not|leads)/, (m) => `安装位置 ${m[1]} 不可用.`],
  [/^Refused .*only fetches https links/, () => '更新地址不安全 (不是 https), 已拒绝.'],
  // The library.
  [
    /^Not enough free space in (.+) to keep the video: (.+) free$/,
    (m) => `${m[1]} 所在磁盘空间不足, 视频没有保存 (剩余 ${m[2]}).`,
  ],
  [
    /^Not enough free space in (.+) to keep the video: it needs (.+), (.+) are free and (.+) must stay free$/,
    (m) => `${m[1]} 所在磁盘空间不足, 视频没有保存: 需要 ${m[2]}, 剩余 ${m[3]}, 至少要留出 ${m[4]}.`,
  ],
  [
    /^The download stopped because only (.+) are free in (.+) and (.+) must stay free/,
    (m) => `${m[2]} 所在磁盘只剩 ${m[1]}, 至少要留出 ${m[3]}, 下载已停止; 已收到的部分会保留, 下次接着下载.`,
  ],
  [/^The downloaded video does not match the digest/, () => '下载的视频与服务器给出的校验值不符, 没有保存.'],
  [/^The server sent something that is not a video/, () => '服务器发来的不是视频, 没有保存.'],
  [/^The video's link leads to an address this program does not download from/, () => '视频链接指向本程序不下载的地址.'],
  [/^The video's link redirects too many times/, () => '视频链接重定向次数过多.'],
  [/^Too many videos are waiting to be kept/, () => '等待保存的视频太多, 这个视频要等前面的保存完再保存.'],
  [/^Cannot keep the video in (.+?): /, (m) => `无法把视频保存到 ${m[1]}.`],
  [/^The download was stopped/, () => '下载已停止, 已收到的部分会保留, 下次接着下载.'],
  [/^This video is already being downloaded/, () => '这个视频正在下载.'],
  [/^The video's link has expired, and so has the fresh one \((.+)\)$/, (m) => `视频链接已过期, 新链接也已过期 (${m[1]}).`],
  [/^The video's link has expired and no fresh one could be had/, () => '视频链接已过期, 没能取得新链接.'],
  [/^The video server refused the download \((.+)\)$/, (m) => `视频服务器拒绝了下载 (${m[1]}).`],
  [/^The download broke off (\d+) times in a row/, (m) => `下载连续中断 ${m[1]} 次, 没有进展.`],
  [/^The video is larger than (.+?), /, (m) => `视频大于 ${m[1]}, 超出本程序能保存的大小.`],
  // Either.
  [
    /timed out|Timeout was reached|Could not resolve|Couldn't connect|Failed to connect/i,
    () => '网络连接失败, 请检查网络后再试.',
  ],
];

const HAN = /[\u3400-\u9fff]/;

/** The seller's line for a host failure; `fallback` when the host's text is of no known kind. */
export function hostMessage(message: string, fallback: string): HostMessage {
  for (const [pattern, line] of RULES) {
    const match = message.match(pattern);
    if (match) return { text: line(match), detail: message };
  }
  // Some host texts are written for the seller already (the shops' limits).
  if (HAN.test(message)) return { text: message, detail: null };
  return { text: fallback, detail: message };
}

/** The line, with the host's own text beneath it in small print. */
export function HostMessageText({ message, fallback }: { message: string; fallback: string }) {
  const { text, detail } = hostMessage(message, fallback);
  return (
    <>
      {text}
      {detail !== null && ' '}
      {detail !== null && (
        <span className="host-message-detail" lang="en">
          {detail}
        </span>
      )}
    </>
  );
}
