// Учебная поломка: удаление привязано к номеру строки в результатах поиска.
let tasks = [
  { id: 1, text: 'Работа' },
  { id: 2, text: 'Дом' },
  { id: 3, text: 'Другой дом' },
];
let nextId = 4;

function visibleTasks() {
  const query = document.querySelector('#search').value.trim().toLowerCase();
  return tasks.filter((task) => task.text.toLowerCase().includes(query));
}

function render() {
  const list = document.querySelector('#tasks');
  list.innerHTML = '';
  visibleTasks().forEach((task, row) => {
    const item = document.createElement('li');
    const text = document.createElement('span');
    text.textContent = task.text;
    const remove = document.createElement('button');
    remove.textContent = 'Удалить';
    remove.addEventListener('click', () => removeRow(row));
    item.append(text, remove);
    list.append(item);
  });
  document.querySelector('#count').textContent = `Всего задач: ${tasks.length}`;
}

function addTask(text) {
  const clean = text.trim();
  if (clean.length === 0) {
    return;
  }
  tasks.push({ id: nextId++, text: clean });
  render();
}

function removeRow(row) {
  tasks.splice(row, 1);
  render();
}

document.querySelector('#add-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const input = document.querySelector('#task-text');
  addTask(input.value);
  input.value = '';
});
document.querySelector('#search').addEventListener('input', render);

render();
