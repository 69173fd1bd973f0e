// What the views take from the service layer and the host bridge. Views import
// these from here, so that the page's layering stays ui → state → service.

export { announceInWindow, copyText, openExternal } from '../host/page/bridge';
export { MarketOptions, voiceName, type Market, type VideoBrief } from '../service/brief';
export { errorText } from '../service/client';
export { avatarInitial, formatPoints, type TaskId, type TaskRecord, type WorkItem } from '../service/task';
