// READ FIRST: the project rules and the module contract every engineer must follow are in /tmp/talvorin-ts.md (this line is temporary; the lead removes it).
declare const __SERVICE_BASE_URL__: string;
declare const __APP_VERSION__: string;
