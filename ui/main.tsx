import './theme.css';

const root = document.getElementById('root');
if (root) {
  const line = document.createElement('p');
  line.textContent = `泊舟狸 · Talvorin ${__APP_VERSION__}`;
  root.append(line);
}
